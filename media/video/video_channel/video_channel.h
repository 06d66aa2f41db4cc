/*
 * Declares a channel that moves RTP packet references from a fixed set of input stages to a table
 * of output stages. Packets reach a ring of entry records, bounded by the free-running m_read and
 * m_write counters, through the static input callbacks and process_input. process() drains that
 * ring into dispatch_data, which walks the output table. Each input_stage and output_stage keeps
 * an owner pointer back to the channel, so the static callbacks, which get only user_data, can
 * reach the channel. Channel-wide state (queue, active index, statistics) sits beside the m_lock
 * lock. The environment, context and two callbacks are supplied once at construction.
 */
#pragma once
// The video channel: forwards the RTP packets of one of three inputs,
// unchanged and by reference, to up to 5000 outputs. A new input takes over
// at its first packet carrying the switch mark (bit 0x40 of a one-byte
// header-extension element); an output can wait for such a packet and can
// exclude packets by their first CSRC.

#include <cstdint>

#include "common/include/zq_lock/zq_lock.h"
#include "media/media_common/include/rtp_connection.h"

struct media_environment;
struct mf_video_channel_context;
struct rtp_packet;

// The periodic statistics, in the order the framework reports them.
struct video_channel_report
{
    uint8_t has_data;
    uint32_t active_ssrc;
    uint32_t active_csi;
    uint8_t other_input_state;
    uint32_t active_packets_current_stream;
    uint32_t active_octets_current_stream;
    uint32_t active_packets_in_interval;
    uint32_t active_octets_in_interval;
    uint32_t pending_ssrc;
    uint32_t pending_csi;
    uint32_t pending_packets_current_stream;
    uint32_t pending_octets_current_stream;
    uint16_t active_input_changes;
    uint16_t connected_outputs;
    uint64_t forwarded_packets_in_interval;
    uint64_t forwarded_octets_in_interval;
    uint32_t dropped_packets_in_input;
};

class video_channel
{
public:
    // Called with the session object id and session vid of a stage, and is_input telling whether
    // that stage is an input or an output.
    typedef void (*state_report_fn)(mf_video_channel_context* context, uint64_t session_object_id,
                                    uint8_t session_vid, bool is_input);
    typedef void (*after_dispatch_fn)(mf_video_channel_context* context);

    static constexpr uint16_t NUM_INPUTS = 3;
    // NO_INPUT equals NUM_INPUTS, one past the last valid input index, so it can mark "no input"
    // in an index-typed field such as m_active.
    static constexpr uint16_t NO_INPUT = 3;
    static constexpr uint16_t MAX_OUTPUTS = 5000;
    static constexpr uint32_t QUEUE_SIZE = 512;

    enum input_state : uint32_t
    {
        INPUT_ACTIVE = 0,
        INPUT_PENDING = 1,
        INPUT_STANDBY = 2,
        INPUT_DISCONNECTED = 3,
        INPUT_ENABLED = 4,
    };

    // configure_in_connection / configure_out_connection results.
    enum : int
    {
        CONFIGURE_OK = 0,
        CONFIGURE_INDEX_TOO_LARGE = 1,
        CONFIGURE_OTHER_INPUT_ACTIVE = 2,
        CONFIGURE_ALREADY_ACTIVE = 3,
        CONFIGURE_NO_MEMORY = 5,
    };

    // One queued record: a packet held by pointer, not copied, plus a flag carried with it into
    // dispatch_data.
    struct entry
    {
        const rtp_packet* packet;
        bool marked;
    };

    struct input_stage
    {
        uint16_t index;
        uint32_t state;
        rtp_input in;
        uint8_t need_sidechannel;
        uint32_t ssrc;
        uint32_t csrc;
        uint64_t session_object_id;
        uint8_t session_vid;
        uint8_t extension_id;
        video_channel* owner;

        void init();
        void reset();
        void process(const rtp_packet* packet);
    };

    struct output_stage
    {
        rtp_output out;
        uint32_t waiting;
        // Holds four CSRC values, matching the four-element csrc array taken by
        // configure_out_connection.
        uint32_t exclude[4];
        uint64_t session_object_id;
        uint8_t session_vid;
        uint16_t index;
        video_channel* owner;

        void reset();
        bool connected() const;
    };

    video_channel(media_environment* environment, mf_video_channel_context* context, state_report_fn state_report,
                  after_dispatch_fn after_dispatch, const char* name);
    ~video_channel();
    video_channel(const video_channel&) = delete;
    video_channel& operator=(const video_channel&) = delete;

    rtp_input* get_rtp_input(uint16_t index);
    rtp_output* get_rtp_output(uint16_t index);
    int configure_in_connection(uint16_t index, bool enable);
    int configure_out_connection(uint16_t index, bool start_at_once, const uint32_t csrc[4], uint64_t session_object_id,
                                 uint8_t session_vid);
    bool process();
    video_channel_report get_periodic_report();
    void get_sidechannel_data(rtp_sidechannel_data& data);

    void new_in_connection(uint16_t index);
    void set_input_to_disconnected(uint16_t index);
    void switch_active_input(uint16_t index);
    void reset_active_stats();
    void reset_pending_stats();
    void log_pending_octets(uint32_t octets);
    void new_out_connection();
    void destroy_out_connection(uint16_t index);
    output_stage* create_output(uint16_t index, bool start_at_once);
    void send_input_state_change_report();
    void send_output_state_change_report(uint16_t index);
    void process_input(const rtp_packet* packet, uint16_t index);
    void dispatch_data(const entry* entries, uint32_t count);

    uint16_t active_input() const { return m_active; }
    // Does not check index, so the caller must keep it below NUM_INPUTS.
    uint32_t input_state_of(uint16_t index) const { return m_inputs[index].state; }
    uint64_t connected_outputs() const { return m_connected_outputs; }
    // Unlike input_state_of, this checks the index and returns null when index is MAX_OUTPUTS or
    // more.
    const output_stage* output_at(uint16_t index) const { return index < MAX_OUTPUTS ? m_outputs[index] : nullptr; }

private:
    // These are static and take a void* user_data, so they can be registered as plain function
    // callbacks; the stage's owner pointer leads back to the channel.
    static void input_packet(void* user_data, const rtp_packet* packet);
    static void input_connection(void* user_data, bool connected, bool after);
    static void output_connection(void* user_data, bool connected, bool after);
    static void output_sidechannel(void* user_data, rtp_sidechannel_data& data);
    static rtp_sidechannel_data query_sidechannel(input_stage& in);
    static void store_sidechannel(input_stage& in, const rtp_sidechannel_data& data);
    void make_active(uint16_t index);
    // Unsigned subtraction keeps the count right after the counters wrap, e.g. m_write 2 and
    // m_read 0xFFFFFFFE give 4.
    uint32_t queued() const { return m_write - m_read; }

    // The ring holds the entries between m_read and m_write.
    entry m_queue[QUEUE_SIZE];
    uint32_t m_read;
    uint32_t m_write;
    uint16_t m_active;
    input_stage m_inputs[NUM_INPUTS];
    // Output stages are kept by pointer, one slot per possible output index, and create_output
    // hands back a stage for a given index.
    output_stage* m_outputs[MAX_OUTPUTS];
    uint64_t m_connected_outputs;
    char m_name[64];
    video_channel_report m_stats;
    media_environment* m_environment;
    mf_video_channel_context* m_context;
    state_report_fn m_state_report;
    after_dispatch_fn m_after_dispatch;
    zq_lock_t m_lock;
    // It is the same size as m_queue, so it can take every entry the ring can hold at once.
    entry m_popped[QUEUE_SIZE];
    // Per output, beside the table: whether it waits for the mark and whether
    // it excludes CSRCs, so the dispatch loop reads only the stage's packet
    // entry line for an ordinary output.
    uint8_t m_output_flags[MAX_OUTPUTS];
    // Keeps the m_output_flags byte for one output in step with the waiting and exclude fields of
    // its stage.
    void update_output_flags(uint16_t index);
};
