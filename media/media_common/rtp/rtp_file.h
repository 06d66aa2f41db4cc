#pragma once
// RTP capture files (records of capture time, length and packet bytes, all
// little-endian) with their writer and reader, and the process-wide pcap
// output of received packets with synthesised Ethernet, IPv4 and UDP headers.
// Writers and the pcap output create their files through the media debug
// file helper: base names in the media debug directory, never following a
// link, readable by the owner only.

#include <cstdint>
#include <cstdio>

#include "media/media_common/rtp/rtp_packet.h"

struct media_environment;
struct zq_buffer;

#define RTP_FILE_MAX_RECORD 16383

typedef void (*rtp_file_packet_callback_t)(void* user, rtp_packet_t* packet);
typedef void (*rtp_file_end_callback_t)(void* user);

struct rtp_file_writer
{
    media_environment* environment;
    FILE* file;           // null when the file could not be created: nothing is recorded
    uint64_t start;       // microseconds, or the first RTP timestamp in RTP-time mode
    uint32_t count;
    bool rtp_time_mode;
    bool have_base;
};
typedef rtp_file_writer rtp_file_writer_t;

struct rtp_file_reader
{
    media_environment* environment;
    FILE* file;                   // null when playing from the cache (or when the file did not open)
    rtp_file_packet_callback_t packet_callback;
    rtp_file_end_callback_t end_callback;
    bool real_time;
    void* user;
    bool rewrite;
    uint16_t rewrite_sequence;
    uint16_t last_sequence;
    uint32_t ssrc;
    uint32_t poll_handle;
    uint64_t file_length;
    uint64_t consumed;
    uint64_t time_base;
    uint64_t pending_time;
    uint32_t pending_length;
    bool pending;
    uint64_t playback_start;
    const uint8_t* cached_data;
    uint64_t cached_offset;
    uint32_t last_timestamp;
    uint64_t output_timestamp;
    bool first_packet;
    bool cached;
    bool poll_thread;
    bool last_marker;
    bool restart_pending;
    bool first_record;
    bool end_known_ok;
    uint32_t marker;
};
typedef rtp_file_reader rtp_file_reader_t;

// path: a base name in the media debug directory.
rtp_file_writer_t* rtp_file_writer_create(media_environment* environment, const char* path, bool rtp_time_mode);
void rtp_file_writer_write(rtp_file_writer_t* writer, const rtp_packet_t* packet);
void rtp_file_writer_write_with_playout_time(rtp_file_writer_t* writer, const rtp_packet_t* packet, uint64_t time);
void rtp_file_writer_destroy(rtp_file_writer_t* writer);

rtp_file_reader_t* rtp_file_reader_create(media_environment* environment, const char* path, void* user,
                                          rtp_file_packet_callback_t packet_callback,
                                          rtp_file_end_callback_t end_callback, bool real_time, bool poll_thread,
                                          bool rewrite);
void rtp_file_reader_run(void* reader);
void rtp_file_reader_set_file_end_known_ok(rtp_file_reader_t* reader, bool ok);
void rtp_file_reader_destroy(rtp_file_reader_t* reader);
void rtp_file_reader_cache_file(const char* path);

uint32_t rtp_file_length_milliseconds(const char* path);
// The record at *offset: a packet, the offset moved past it and its time
// from the first record; null with offset and time 0 when there is none.
rtp_packet_t* rtp_file_get_packet(const char* path, uint32_t* offset, uint64_t* time);

void rtp_to_pcap_write_rtp_packet(const rtp_packet_t* packet);
void rtp_to_pcap_write_enable(bool enable);
// name: a base name in the media debug directory; an unsafe name is refused.
void rtp_to_pcap_set_filename(const char* name);
void rtp_to_pcap_finish();
