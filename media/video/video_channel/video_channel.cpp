/*
 * Takes RTP packets from a fixed set of inputs, of which at most one is active, and fans the
 * active one's packets out to a sparse table of outputs. Producer threads enter through
 * input_packet and process_input, which push packet references into a ring queue under m_lock; a
 * worker calling process() pops them and runs dispatch_data outside the lock, so consumer
 * callbacks never run with m_lock held. A pending input takes over when one of its packets carries
 * the switch-mark extension named in its sidechannel answer, and a waiting output starts on the
 * first marked packet it sees. Sidechannel and state-report callbacks are called with the lock
 * released, and m_stats gathers counters that get_periodic_report hands out and partly resets.
 */
#include "media/video/video_channel/video_channel.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "media/media_common/media_environment/media_block_allocator.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_common/zq_media_util/zq_media_assert.h"

namespace {

// Bits of m_output_flags, cached per output so dispatch can skip both checks when the byte is
// zero.
constexpr uint8_t OUTPUT_WAITING = 0x1;
constexpr uint8_t OUTPUT_EXCLUDES = 0x2;

uint32_t be32(const uint8_t* p)
{
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The first CSRC of a packet, 0 without one (or for bytes too short to hold it).
uint32_t first_csrc(const rtp_packet* p)
{
    // The low four bits of byte 0 are the CSRC count; the first CSRC sits right after the 12-byte
    // fixed header.
    if (p->data == nullptr || p->length < 16 || (p->data[0] & 0x0F) == 0)
        return 0;
    return be32(p->data + 12);
}

uint32_t packet_ssrc(const rtp_packet* p)
{
    // Bytes 8 to 11 hold the SSRC; a packet shorter than the fixed header gives 0.
    return p->data != nullptr && p->length >= 12 ? be32(p->data + 8) : 0;
}

uint32_t packet_octets(const rtp_packet* p)
{
    // A zero or negative length counts as 0 octets.
    return p->length > 0 ? uint32_t(p->length) : 0;
}

} // namespace

// ---- stages ----

void video_channel::input_stage::init()
{
    // Wires the input end's callbacks to the static trampolines with this stage as user data; the
    // stage starts disconnected and will ask for a sidechannel answer.
    rtp_input_init(&in);
    in.user_data = this;
    in.packet = video_channel::input_packet;
    in.connection_notify = video_channel::input_connection;
    in.connection_user_data = this;
    state = INPUT_DISCONNECTED;
    need_sidechannel = 1;
    ssrc = csrc = 0;
    session_object_id = 0;
    session_vid = extension_id = 0;
}

void video_channel::input_stage::reset()
{
    // Clears what was learned from the last producer so the next one is asked again; the state is
    // left for set_input_to_disconnected.
    need_sidechannel = 1;
    ssrc = csrc = 0;
    session_object_id = 0;
    session_vid = 0;
    extension_id = 0;
}

void video_channel::input_stage::process(const rtp_packet* packet)
{
    // Feeds a packet in as if it had arrived on the input end.
    input_packet(this, packet);
}

void video_channel::output_stage::reset()
{
    // A dead marker and index MAX_OUTPUTS mark a stage as torn down; the destructor and
    // destroy_out_connection test the index for that.
    out.marker = MEDIA_MARKER_DEAD;
    index = MAX_OUTPUTS;
    owner = nullptr;
    memset(exclude, 0, sizeof(exclude));
}

bool video_channel::output_stage::connected() const
{
    // The packet entry is set exactly while a consumer is linked.
    return out.packet != nullptr;
}

// ---- construction ----

video_channel::video_channel(media_environment* environment, mf_video_channel_context* context,
                             state_report_fn state_report, after_dispatch_fn after_dispatch, const char* name)
    : m_queue{}, m_read(0), m_write(0), m_active(NO_INPUT), m_inputs{}, m_outputs{}, m_connected_outputs(0),
      m_name{}, m_stats{}, m_environment(environment), m_context(context), m_state_report(state_report),
      m_after_dispatch(after_dispatch), m_lock{}, m_popped{}, m_output_flags{}
{
    ensure_media_environment(&m_environment);
    // Each input learns its slot and owner before init, so the trampolines can find the channel.
    for (uint16_t i = 0; i < NUM_INPUTS; i++) {
        m_inputs[i].index = i;
        m_inputs[i].owner = this;
        m_inputs[i].init();
    }
    zq_lock_init(&m_lock, "video_channel");
    if (name != nullptr)
        snprintf(m_name, sizeof(m_name), "%s", name);
}

video_channel::~video_channel()
{
    // The ring holds one packet reference per queued entry; these are released before the lock is
    // destroyed.
    while (m_read != m_write)
        rtp_packet_destroy_const(m_queue[m_read++ % QUEUE_SIZE].packet);
    zq_lock_destroy(&m_lock);
    zq_media_assertf(m_connected_outputs == 0, "m_connected_outputs == 0");
    for (uint16_t i = 0; i < MAX_OUTPUTS; i++) {
        output_stage* o = m_outputs[i];
        if (o == nullptr)
            continue;
        zq_media_assertf(o->out.connected_to == nullptr, "output->connected_to == nullptr");
        // Index MAX_OUTPUTS is what reset() leaves, so such a stage was already torn down.
        if (o->index == MAX_OUTPUTS)
            printf("ERROR video_channel output stage trying to destroy non init'd element.\n");
        else
            media_marker_check(&o->out.marker, "video channel output");
        o->~output_stage();
        media_block_free(m_environment->block_allocator, o);
        m_outputs[i] = nullptr;
    }
    for (input_stage& in : m_inputs) {
        media_marker_check(&in.in.marker, "video channel input");
        zq_media_assertf(in.in.connected_to == nullptr, "input->connected_to == nullptr");
        rtp_input_destroy(&in.in);
    }
}

// ---- connection ends ----

rtp_input* video_channel::get_rtp_input(uint16_t index)
{
    return index < NUM_INPUTS ? &m_inputs[index].in : nullptr;
}

// Asking for an output that does not exist creates it in the waiting state, so it stays silent
// until a marked packet; configure_out_connection can change that.
rtp_output* video_channel::get_rtp_output(uint16_t index)
{
    if (index >= MAX_OUTPUTS)
        return nullptr;
    output_stage* o = m_outputs[index] != nullptr ? m_outputs[index] : create_output(index, false);
    return o != nullptr ? &o->out : nullptr;
}

video_channel::output_stage* video_channel::create_output(uint16_t index, bool start_at_once)
{
    if (index >= MAX_OUTPUTS)
        return nullptr;
    // Stages come from the environment's block allocator and are built in place; a failed
    // allocation leaves the slot empty and returns null.
    void* block = media_block_alloc(m_environment->block_allocator, sizeof(output_stage), nullptr);
    if (block == nullptr)
        return nullptr;
    auto* o = new (block) output_stage{};
    rtp_output_init(&o->out);
    o->out.user_data = o;
    o->out.sidechannel = output_sidechannel;
    o->out.connection_notify = output_connection;
    o->out.connection_user_data = o;
    o->waiting = start_at_once ? 0 : 1;
    o->index = index;
    o->owner = this;
    m_outputs[index] = o;
    // Keeps the dispatch fast-path byte in step with waiting and exclude.
    update_output_flags(index);
    return o;
}

void video_channel::update_output_flags(uint16_t index)
{
    const output_stage* o = m_outputs[index];
    // Only exclude[0] is tested because excluded() stops at the first zero entry; a list starting
    // with 0 excludes nothing.
    m_output_flags[index] = o == nullptr ? 0
                                         : uint8_t((o->waiting != 0 ? OUTPUT_WAITING : 0) |
                                                   (o->exclude[0] != 0 ? OUTPUT_EXCLUDES : 0));
}

void video_channel::input_connection(void* user_data, bool connected, bool after)
{
    auto* in = static_cast<input_stage*>(user_data);
    // Only notifications sent after the link changes are acted on.
    if (!after)
        return;
    video_channel* c = in->owner;
    zq_media_assertf(in->index < NUM_INPUTS, "input index < 3");
    if (connected) {
        c->new_in_connection(in->index);
    } else {
        // Session data is cleared under the lock, then the state changes in a second locked step;
        // an input that was active leaves m_active at NO_INPUT.
        zq_lock(&c->m_lock);
        in->reset();
        zq_unlock(&c->m_lock);
        c->set_input_to_disconnected(in->index);
    }
}

void video_channel::output_connection(void* user_data, bool connected, bool after)
{
    auto* o = static_cast<output_stage*>(user_data);
    if (!after)
        return;
    // Connecting only counts; disconnecting frees the stage, so a later get_rtp_output creates a
    // new waiting one.
    if (connected)
        o->owner->new_out_connection();
    else
        o->owner->destroy_out_connection(o->index);
}

void video_channel::output_sidechannel(void* user_data, rtp_sidechannel_data& data)
{
    static_cast<output_stage*>(user_data)->owner->get_sidechannel_data(data);
}

void video_channel::get_sidechannel_data(rtp_sidechannel_data& data)
{
    zq_lock(&m_lock);
    // Only the callback and its context are copied under the lock; the call itself runs unlocked,
    // as with query_sidechannel. With no active input the caller gets a value-initialized answer,
    // so valid is false.
    const rtp_input* in = m_active < NUM_INPUTS ? &m_inputs[m_active].in : nullptr;
    const rtp_sidechannel_entry_fn query = in != nullptr ? in->sidechannel : nullptr;
    void* query_context = in != nullptr ? in->sidechannel_user_data : nullptr;
    zq_unlock(&m_lock);
    data = rtp_sidechannel_data{};
    if (query != nullptr)
        query(query_context, data);
}

// Asked without the channel's lock: the producer may be another object
// with a lock of its own.
rtp_sidechannel_data video_channel::query_sidechannel(input_stage& in)
{
    rtp_sidechannel_data data{};
    if (in.in.sidechannel != nullptr)
        in.in.sidechannel(in.in.sidechannel_user_data, data);
    return data;
}

// Under the lock: a valid answer names the input's session and switch-mark id.
void video_channel::store_sidechannel(input_stage& in, const rtp_sidechannel_data& data)
{
    // An invalid answer changes nothing, leaving need_sidechannel as it was.
    if (data.valid) {
        in.session_object_id = data.session_object_id;
        in.session_vid = data.session_vid;
        in.extension_id = data.switch_mark_extension_id;
        in.need_sidechannel = 0;
    }
}

// ---- inputs ----

// Under the lock: the input becomes the active one; the others stand by.
void video_channel::make_active(uint16_t index)
{
    m_inputs[index].state = INPUT_ACTIVE;
    switch_active_input(index);
}

void video_channel::switch_active_input(uint16_t index)
{
    // Any other active or pending input drops to standby; disconnected and enabled ones are left
    // alone. The stream counters restart, and the active ids are copied from the input, which may
    // still hold 0 before its first packet; get_periodic_report fills them in later.
    m_active = index;
    for (input_stage& other : m_inputs)
        if (other.index != index && (other.state == INPUT_ACTIVE || other.state == INPUT_PENDING))
            other.state = INPUT_STANDBY;
    m_stats.active_input_changes++;
    m_stats.active_ssrc = m_inputs[index].ssrc;
    m_stats.active_csi = m_inputs[index].csrc;
    m_stats.has_data = 0;
    m_stats.active_packets_current_stream = 0;
    m_stats.active_octets_current_stream = 0;
    reset_pending_stats();
}

void video_channel::reset_active_stats()
{
    // Counts a change and reloads the active ids but, unlike switch_active_input, keeps has_data,
    // the pending counters and the input states.
    m_stats.active_input_changes++;
    if (m_active < NUM_INPUTS) {
        m_stats.active_ssrc = m_inputs[m_active].ssrc;
        m_stats.active_csi = m_inputs[m_active].csrc;
    }
    m_stats.active_packets_current_stream = 0;
    m_stats.active_octets_current_stream = 0;
}

void video_channel::reset_pending_stats()
{
    m_stats.pending_ssrc = 0;
    m_stats.pending_csi = 0;
    m_stats.pending_packets_current_stream = 0;
    m_stats.pending_octets_current_stream = 0;
}

void video_channel::log_pending_octets(uint32_t octets)
{
    m_stats.pending_packets_current_stream++;
    m_stats.pending_octets_current_stream += octets;
}

void video_channel::new_in_connection(uint16_t index)
{
    zq_media_assertf(index < NUM_INPUTS, "input index < 3");
    bool report = false;
    // Asked before taking the lock, since the producer may hold a lock of its own.
    const rtp_sidechannel_data answer = query_sidechannel(m_inputs[index]);
    zq_lock(&m_lock);
    // Only one input stays pending: a newer connection demotes an older pending one to standby.
    for (input_stage& other : m_inputs)
        if (other.index != index && other.state == INPUT_PENDING) {
            other.state = INPUT_STANDBY;
            reset_pending_stats();
        }
    input_stage& in = m_inputs[index];
    // An input enabled by configure_in_connection becomes active at once; any other connecting
    // input waits as pending for a marked packet. The report is sent after unlocking.
    if (in.state == INPUT_ENABLED) {
        store_sidechannel(in, answer);
        make_active(index);
        report = true;
    } else {
        in.state = INPUT_PENDING;
    }
    reset_pending_stats();
    zq_unlock(&m_lock);
    if (report)
        send_input_state_change_report();
}

void video_channel::set_input_to_disconnected(uint16_t index)
{
    zq_media_assertf(index < NUM_INPUTS, "input index < 3");
    zq_lock(&m_lock);
    if (m_inputs[index].state == INPUT_ACTIVE)
        m_active = NO_INPUT;
    m_inputs[index].state = INPUT_DISCONNECTED;
    zq_unlock(&m_lock);
}

int video_channel::configure_in_connection(uint16_t index, bool enable)
{
    // Enabling turns disconnected into enabled and returns OK on enabled; on active, pending or
    // standby it only returns a code. Disabling undoes only enabled and otherwise returns OK with
    // no change.
    if (index >= NUM_INPUTS)
        return CONFIGURE_INDEX_TOO_LARGE;
    int result = CONFIGURE_OK;
    zq_lock(&m_lock);
    uint32_t& state = m_inputs[index].state;
    if (enable) {
        if (state == INPUT_DISCONNECTED)
            state = INPUT_ENABLED;
        else if (state == INPUT_ACTIVE)
            result = CONFIGURE_ALREADY_ACTIVE;
        else if (state == INPUT_PENDING || state == INPUT_STANDBY)
            result = CONFIGURE_OTHER_INPUT_ACTIVE;
    } else if (state == INPUT_ENABLED) {
        state = INPUT_DISCONNECTED;
    }
    zq_unlock(&m_lock);
    return result;
}

void video_channel::input_packet(void* user_data, const rtp_packet* packet)
{
    auto* in = static_cast<input_stage*>(user_data);
    if (packet == nullptr)
        return;
    video_channel* c = in->owner;
    zq_lock(&c->m_lock);
    // The lock is taken twice: once to decide whether to ask, then after the unlocked query to
    // store the result, re-reading the state because it may have changed meanwhile.
    const bool ask = in->need_sidechannel != 0 && in->state != INPUT_STANDBY;
    zq_unlock(&c->m_lock);
    const rtp_sidechannel_data answer = ask ? query_sidechannel(*in) : rtp_sidechannel_data{};
    zq_lock(&c->m_lock);
    const bool standby = in->state == INPUT_STANDBY;
    if (!standby) {
        in->ssrc = packet_ssrc(packet);
        // The CSRC is overwritten only when the packet carries one; otherwise the last known value
        // stays.
        if (packet->data != nullptr && packet->length >= 16 && (packet->data[0] & 0x0F) != 0)
            in->csrc = first_csrc(packet);
        if (ask && in->need_sidechannel) {
            store_sidechannel(*in, answer);
            // Cleared even when the answer was invalid, so an input without a valid answer is not
            // asked again until reset() sets the flag.
            in->need_sidechannel = 0;
        }
    }
    zq_unlock(&c->m_lock);
    // Packets from a standby input are discarded without any counting.
    if (!standby)
        c->process_input(packet, in->index);
}

void video_channel::process_input(const rtp_packet* packet, uint16_t index)
{
    input_stage& in = m_inputs[index];
    bool marked = false;
    // With no switch-mark id learned, no packet can count as marked. A mark needs the extension
    // found (return 1) and bit 0x40 in its first value byte.
    if (in.extension_id != 0) {
        uint8_t value[16];
        marked = rtp_packet_get_rfc5285(packet, in.extension_id, value, int(sizeof(value))) == 1 &&
                 (value[0] & 0x40) != 0;
    }
    bool queue = false, report = false, dropped = false;
    zq_lock(&m_lock);
    switch (in.state) {
    case INPUT_ACTIVE:
        // An input that is active but is not m_active has its packets ignored.
        queue = m_active == index;
        break;
    case INPUT_PENDING:
        if (marked) {
            // A marked packet from the pending input switches it in and is itself the first packet
            // queued for the new stream; unmarked pending packets are only counted.
            make_active(index);
            report = queue = true;
        } else {
            log_pending_octets(packet_octets(packet));
        }
        break;
    default:
        break;
    }
    if (queue) {
        // A full ring drops the oldest entry, not the new one. Example: with m_read at 10 and
        // m_write at 10 + QUEUE_SIZE, the reference at 10 is released, m_read becomes 11, and the
        // new entry takes the freed slot (10 + QUEUE_SIZE) % QUEUE_SIZE.
        if (queued() == QUEUE_SIZE) {
            rtp_packet_destroy_const(m_queue[m_read++ % QUEUE_SIZE].packet);
            m_stats.dropped_packets_in_input++;
            dropped = true;
        }
        // The queue keeps its own reference, released by process() after dispatch or by the
        // destructor; the mark is stored with it for dispatch.
        m_queue[m_write++ % QUEUE_SIZE] = entry{rtp_packet_reference_const(packet), marked};
        m_stats.has_data = 1;
        m_stats.active_packets_current_stream++;
        m_stats.active_octets_current_stream += packet_octets(packet);
        m_stats.active_packets_in_interval++;
        m_stats.active_octets_in_interval += packet_octets(packet);
    }
    zq_unlock(&m_lock);
    // Messages and reports go out after unlocking.
    if (dropped)
        printf("ERROR video channel %s input dropped packet as fifo full.\n", m_name);
    if (report)
        send_input_state_change_report();
}

// ---- outputs ----

void video_channel::new_out_connection()
{
    // Counts links; dispatch_data uses the count to stop scanning once every connected output has
    // been seen.
    m_connected_outputs++;
}

void video_channel::destroy_out_connection(uint16_t index)
{
    if (index >= MAX_OUTPUTS) {
        printf("ERROR video channel %s tried to destroy output with index above max num conn - index %u.\n", m_name,
               unsigned(index));
        return;
    }
    if (m_connected_outputs == 0) {
        printf("ERROR video channel %s tried to destroy output when none was connected.\n", m_name);
        return;
    }
    output_stage* o = m_outputs[index];
    if (o == nullptr) {
        printf("ERROR video channel %s tried to destroy non existing output.\n", m_name);
        return;
    }
    if (o->index == MAX_OUTPUTS) {
        printf("ERROR video_channel output stage trying to destroy non init'd element.\n");
    } else {
        zq_media_assertf(o->out.connected_to == nullptr, "output->connected_to == nullptr");
        media_marker_check(&o->out.marker, "video channel output");
        // The stage is marked torn down before its memory goes back to the allocator; the slot and
        // cached flags are then cleared, so dispatch no longer sees it.
        o->reset();
    }
    o->~output_stage();
    media_block_free(m_environment->block_allocator, o);
    m_outputs[index] = nullptr;
    update_output_flags(index);
    m_connected_outputs--;
}

int video_channel::configure_out_connection(uint16_t index, bool start_at_once, const uint32_t csrc[4],
                                            uint64_t session_object_id, uint8_t session_vid)
{
    if (index >= MAX_OUTPUTS)
        return CONFIGURE_INDEX_TOO_LARGE;
    // An existing stage keeps its slot; start_at_once decides waiting on creation and again below,
    // so reconfiguring can make a started output wait again.
    output_stage* o = m_outputs[index] != nullptr ? m_outputs[index] : create_output(index, start_at_once);
    if (o == nullptr)
        return CONFIGURE_NO_MEMORY;
    // A null list clears the exclusions.
    if (csrc != nullptr)
        memcpy(o->exclude, csrc, sizeof(o->exclude));
    else
        memset(o->exclude, 0, sizeof(o->exclude));
    o->waiting = start_at_once ? 0 : 1;
    o->session_object_id = session_object_id;
    o->session_vid = session_vid;
    update_output_flags(index);
    return CONFIGURE_OK;
}

// ---- running ----

bool video_channel::process()
{
    uint32_t n = 0;
    bool emptied = false;
    // Entries are popped one per locked step into m_popped, at most QUEUE_SIZE per call, so
    // producers can push meanwhile.
    while (n < QUEUE_SIZE) {
        zq_lock(&m_lock);
        if (m_read == m_write) {
            zq_unlock(&m_lock);
            emptied = true;
            break;
        }
        m_popped[n++] = m_queue[m_read++ % QUEUE_SIZE];
        zq_unlock(&m_lock);
    }
    // Dispatch runs unlocked; with no output connected, the packets are popped and released
    // unsent.
    if (n > 0 && m_connected_outputs > 0)
        dispatch_data(m_popped, n);
    for (uint32_t i = 0; i < n; i++)
        rtp_packet_destroy_const(m_popped[i].packet);
    // Returns true once an empty queue was seen; after a full batch it checks again, so false
    // means more is queued and process() should be called again.
    if (emptied)
        return true;
    zq_lock(&m_lock);
    const bool empty = m_read == m_write;
    zq_unlock(&m_lock);
    return empty;
}

namespace {

bool excluded(const uint32_t exclude[4], uint32_t csrc)
{
    // The list ends at the first zero entry, so a CSRC of 0 never matches.
    for (uint32_t x = 0; x < 4 && exclude[x] != 0; x++)
        if (exclude[x] == csrc)
            return true;
    return false;
}

} // namespace

void video_channel::dispatch_data(const entry* entries, uint32_t count)
{
    // Counted in locals: the consumer calls would otherwise force a store per output.
    uint64_t forwarded = 0, forwarded_octets = 0;
    // Scanning stops once as many connected outputs have been seen as m_connected_outputs holds,
    // skipping the rest of the sparse table.
    const uint64_t connected = m_connected_outputs;
    for (uint32_t e = 0; e < count; e++) {
        const rtp_packet* packet = entries[e].packet;
        const bool marked = entries[e].marked;
        const uint32_t csrc = first_csrc(packet);
        uint64_t seen = 0, sent = 0;
        for (uint16_t i = 0; i < MAX_OUTPUTS && seen < connected; i++) {
            output_stage* o = m_outputs[i];
            if (o == nullptr || !o->connected())
                continue;
            seen++;
            const uint8_t flags = m_output_flags[i];
            if (flags != 0) {
                // A waiting output skips packets until a marked one arrives; then it is started
                // and reported, and it receives that same packet unless its CSRC is excluded.
                if ((flags & OUTPUT_WAITING) != 0) {
                    if (!marked)
                        continue;
                    o->waiting = 0;
                    update_output_flags(i);
                    send_output_state_change_report(i);
                }
                if ((flags & OUTPUT_EXCLUDES) != 0 && excluded(o->exclude, csrc))
                    continue;
            }
            o->out.packet(o->out.packet_user_data, packet);
            sent++;
        }
        forwarded += sent;
        // Octets count once per output the packet reached: 3 outputs times 1,000 bytes add 3,000.
        forwarded_octets += sent * packet_octets(packet);
    }
    m_stats.forwarded_packets_in_interval += forwarded;
    m_stats.forwarded_octets_in_interval += forwarded_octets;
    // Called once per batch, after every entry has gone out.
    if (m_after_dispatch != nullptr)
        m_after_dispatch(m_context);
}

void video_channel::send_input_state_change_report()
{
    zq_lock(&m_lock);
    // The active session is snapshotted under the lock and reported afterwards, with true marking
    // an input report.
    const uint16_t active = m_active;
    const uint64_t id = active < NUM_INPUTS ? m_inputs[active].session_object_id : 0;
    const uint8_t vid = active < NUM_INPUTS ? m_inputs[active].session_vid : 0;
    zq_unlock(&m_lock);
    if (active >= NUM_INPUTS) {
        printf("ERROR video channel %s could not send state report, no ingress session obj id\n", m_name);
        return;
    }
    if (m_state_report != nullptr)
        m_state_report(m_context, id, vid, true);
}

void video_channel::send_output_state_change_report(uint16_t index)
{
    const output_stage* o = index < MAX_OUTPUTS ? m_outputs[index] : nullptr;
    // Output reports send the output's configured session with false.
    if (o != nullptr && m_state_report != nullptr)
        m_state_report(m_context, o->session_object_id, o->session_vid, false);
}

video_channel_report video_channel::get_periodic_report()
{
    zq_lock(&m_lock);
    // Only inputs 0 and 1 are examined for a pending one, 0 first; other_input_state is 1 when one
    // is found.
    const input_stage* pending = m_inputs[0].state == INPUT_PENDING   ? &m_inputs[0]
                                 : m_inputs[1].state == INPUT_PENDING ? &m_inputs[1]
                                                                      : nullptr;
    m_stats.pending_ssrc = pending != nullptr ? pending->ssrc : 0;
    m_stats.pending_csi = pending != nullptr ? pending->csrc : 0;
    m_stats.other_input_state = pending != nullptr ? 1 : 0;
    // Fills in active ids left at 0 by a switch made before the input's first packet.
    if (m_stats.has_data && m_stats.active_ssrc == 0 && m_stats.active_csi == 0 && m_active < NUM_INPUTS) {
        m_stats.active_ssrc = m_inputs[m_active].ssrc;
        m_stats.active_csi = m_inputs[m_active].csrc;
    }
    m_stats.connected_outputs = uint16_t(m_connected_outputs);
    const video_channel_report report = m_stats;
    // The interval counters and the change count restart with each report;
    // dropped_packets_in_input and the stream counters keep growing.
    m_stats.active_packets_in_interval = 0;
    m_stats.active_octets_in_interval = 0;
    m_stats.forwarded_packets_in_interval = 0;
    m_stats.forwarded_octets_in_interval = 0;
    m_stats.active_input_changes = 0;
    zq_unlock(&m_lock);
    return report;
}
