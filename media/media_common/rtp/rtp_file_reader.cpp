// RTP capture file reader: plays a capture back as a packet source, in real
// time or in batches, optionally from a process-wide cache of whole files;
// plus the length and random-access readers.
#include <atomic>
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_string_utils.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/poll_thread/poll_thread.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Plays a capture back through a callback, reading either the file or a copy of the whole file
// held in a process-wide cache. Each run reads a 12-byte little-endian header (8-byte time, 4-byte
// length), then the packet bytes. A header that has been read but whose packet is not yet due
// stays pending across runs. In real-time mode a record is delivered once the clock since playback
// start reaches its time from the first record; otherwise a run delivers up to 10 records. At the
// end of the data the end callback fires and the next run starts again from the top, with output
// timestamps kept moving forward and, on request, sequence numbers and SSRC rewritten.
constexpr int kCachePathSize = 128;

// Entries are only ever pushed at the head of a singly linked list and never removed, so readers
// can keep pointers into their contents.
struct cached_file
{
    cached_file* next;
    char path[kCachePathSize];
    zq_buffer_t* contents;
};

// The acquire load in find_cached pairs with the sequentially consistent exchange of the push, so
// a reader that sees an entry also sees its path and contents.
std::atomic<cached_file*> g_cache{nullptr};

const cached_file* find_cached(const char* path)
{
    for (const cached_file* c = g_cache.load(std::memory_order_acquire); c != nullptr; c = c->next) {
        if (strcmp(c->path, path) == 0)
            return c;
    }
    return nullptr;
}

// Builds the value from the last byte down: bytes 0x34, 0x12 give 0x1234.
uint64_t get_le(const uint8_t* p, int bytes)
{
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Reads exactly n bytes from the reader's source; false on a short read.
bool source_read(rtp_file_reader_t* rd, uint8_t* out, uint32_t n)
{
    // Checks the cached copy against file_length, so reading past its end fails just like a short
    // fread.
    if (rd->cached) {
        if (rd->cached_offset + n > rd->file_length)
            return false;
        memcpy(out, rd->cached_data + rd->cached_offset, n);
        rd->cached_offset += n;
        return true;
    }
    return rd->file != nullptr && fread(out, 1, n, rd->file) == n;
}

// Setting restart_pending makes the loop in rtp_file_reader_run, or its next run, rewind to the
// first record.
void end_of_file(rtp_file_reader_t* rd)
{
    rd->restart_pending = true;
    if (rd->end_callback != nullptr)
        rd->end_callback(rd->user);
}

struct record_header
{
    uint64_t time;
    uint32_t length;
};

// Uses the same 12-byte header layout as rtp_file_reader_run, for the readers that do not play
// back.
bool read_header(FILE* f, record_header* h)
{
    uint8_t b[12];
    if (fread(b, 1, sizeof(b), f) != sizeof(b))
        return false;
    h->time = get_le(b, 8);
    h->length = uint32_t(get_le(b + 8, 4));
    return true;
}

} // namespace

rtp_file_reader_t* rtp_file_reader_create(media_environment* environment, const char* path, void* user,
                                          rtp_file_packet_callback_t packet_callback,
                                          rtp_file_end_callback_t end_callback, bool real_time, bool poll_thread,
                                          bool rewrite)
{
    ensure_media_environment(&environment);
    rtp_file_reader_t* rd = static_cast<rtp_file_reader_t*>(zq_calloc(sizeof(rtp_file_reader_t), "rtp file reader"));
    ZQ_FATAL_ASSERT(rd!=0);
    rd->environment = environment;
    // A cached copy takes priority, and then no file handle is opened.
    const cached_file* c = path != nullptr ? find_cached(path) : nullptr;
    if (c != nullptr) {
        rd->cached = true;
        rd->cached_data = c->contents->data;
        rd->file_length = c->contents->length;
    } else if (path != nullptr) {
        rd->file = fopen(path, "rb");
        // If fseek or ftell fails, file_length stays 0 from the zeroed allocation.
        if (rd->file != nullptr && fseek(rd->file, 0, SEEK_END) == 0) {
            const long length = ftell(rd->file);
            rd->file_length = length > 0 ? uint64_t(length) : 0;
            fseek(rd->file, 0, SEEK_SET);
        }
    }
    // Makes the first run rewind and treat its first header as the time base.
    rd->restart_pending = true;
    rd->playback_start = rtp_microsecond_clock(environment->rtp);
    rd->user = user;
    rd->packet_callback = packet_callback;
    rd->end_callback = end_callback;
    rd->real_time = real_time;
    rd->rewrite = rewrite;
    rd->first_packet = true;
    // The random SSRC is written into packets only in rewrite mode.
    rd->ssrc = zq_rand();
    media_marker_init(&rd->marker);
    if (poll_thread) {
        rd->poll_thread = true;
        // From here on the poll thread calls rtp_file_reader_run; destroy deregisters it.
        rd->poll_handle = poll_thread_register_periodic(rd, rtp_file_reader_run, 5);
    }
    return rd;
}

void rtp_file_reader_set_file_end_known_ok(rtp_file_reader_t* rd, bool ok)
{
    if (rd != nullptr)
        rd->end_known_ok = ok;
}

void rtp_file_reader_run(void* reader)
{
    rtp_file_reader_t* rd = static_cast<rtp_file_reader_t*>(reader);
    ZQ_FATAL_ASSERT(rd);
    media_marker_check(&rd->marker, "rtp file reader");
    rtp_context_t* rtp = rd->environment->rtp;
    uint8_t buffer[RTP_FILE_MAX_RECORD + 1];
    int records = 0;
    for (;;) {
        if (rd->restart_pending) {
            rd->restart_pending = false;
            if (rd->cached)
                rd->cached_offset = 0;
            else if (rd->file != nullptr)
                fseek(rd->file, 0, SEEK_SET);
            rd->consumed = 0;
            rd->playback_start = rtp_microsecond_clock(rtp);
            rd->pending = false;
            rd->first_record = true;
        }
        // A header is read only when none is pending, so a real-time record that is not yet due is
        // not read twice.
        if (!rd->pending) {
            uint8_t h[12];
            if (!source_read(rd, h, sizeof(h))) {
                end_of_file(rd);
                return;
            }
            rd->consumed += 12;
            const uint64_t time = get_le(h, 8);
            if (rd->first_record) {
                rd->time_base = time;
                rd->first_record = false;
            }
            // Times are relative to the first record, and time_base is taken again after every
            // restart.
            rd->pending_time = time - rd->time_base;
            rd->pending_length = uint32_t(get_le(h + 8, 4));
            rd->pending = true;
        }
        if (rd->real_time) {
            // A record stamped 40000 µs waits until 40 ms have passed since playback_start; runs
            // before that return and leave it pending.
            if (rtp_microsecond_clock(rtp) - rd->playback_start < rd->pending_time)
                return;
        } else if (records == 10) {
            return;
        }
        const uint32_t length = rd->pending_length;
        // Because a restart is flagged, the next run rewinds and meets this same record again.
        if (length > RTP_FILE_MAX_RECORD) {
            zq_printf("RTP packet length too large - length: %u\n", length);
            // The pass ends here; the next run starts again from the top.
            end_of_file(rd);
            return;
        }
        if (!source_read(rd, buffer, length)) {
            end_of_file(rd);
            return;
        }
        rd->consumed += length;
        // The marker is the top bit of the second RTP byte, and the sequence is big-endian in
        // bytes 2 and 3.
        rd->last_marker = length > 1 && (buffer[1] & 0x80) != 0;
        const uint16_t sequence = length >= 4 ? uint16_t((buffer[2] << 8) | buffer[3]) : 0;
        if (rd->rewrite && length >= 12) {
            // The rewritten sequence starts at 0 and follows real steps of up to 32: from 100 to
            // 103 it adds 3. A jump back to 10 when the file loops gives 65446, so it adds 1.
            // Bytes 8 to 11 then get the SSRC, big-endian.
            uint16_t step = uint16_t(sequence - rd->last_sequence);
            if (rd->first_packet)
                step = 0;
            else if (step > 32)
                step = 1;
            rd->rewrite_sequence = uint16_t(rd->rewrite_sequence + step);
            buffer[2] = uint8_t(rd->rewrite_sequence >> 8);
            buffer[3] = uint8_t(rd->rewrite_sequence);
            for (int i = 0; i < 4; ++i)
                buffer[8 + i] = uint8_t(rd->ssrc >> (24 - 8 * i));
        }
        rd->last_sequence = sequence;
        // Within 1023 bytes of the file end, a packet with the marker bit signals the end early:
        // the next loop rewinds, and any last records are skipped. end_known_ok turns this off.
        if (!rd->end_known_ok && rd->consumed + 1023 >= rd->file_length && rd->last_marker)
            end_of_file(rd);

        rtp_packet_t* pkt = rtp_packet_create_copy(rtp, buffer, int32_t(length), "RTP file RTP packet", false);
        const uint32_t ts = pkt->timestamp;
        if (rd->first_packet) {
            rd->output_timestamp = ts;
            rd->first_packet = false;
        } else {
            // A forward step passes through unchanged (9000 to 12000 adds 3000). A backward step,
            // as when the file loops, adds 3000 instead, so output timestamps keep rising.
            // x_timestamp keeps the full 64-bit value.
            const int32_t diff = int32_t(ts - rd->last_timestamp);
            rd->output_timestamp += diff >= 0 ? uint64_t(diff) : 3000u;
        }
        rd->last_timestamp = ts;
        pkt->timestamp = uint32_t(rd->output_timestamp);
        pkt->x_timestamp = rd->output_timestamp;
        if (rd->packet_callback != nullptr)
            rd->packet_callback(rd->user, pkt);
        // The reader's own reference is dropped once the callback returns.
        rtp_packet_destroy(pkt);
        rd->pending = false;
        ++records;
    }
}

void rtp_file_reader_destroy(rtp_file_reader_t* rd)
{
    ZQ_FATAL_ASSERT(rd);
    media_marker_check(&rd->marker, "rtp file reader");
    if (rd->poll_thread)
        poll_thread_deregister(rd->poll_handle);
    if (rd->file != nullptr)
        fclose(rd->file);
    media_marker_destroy(&rd->marker, "rtp file reader");
    zq_free(rd);
}

void rtp_file_reader_cache_file(const char* path)
{
    // Refuses a null path, a path that does not fit the 128-byte buffer, a path already cached and
    // a file that does not exist.
    if (path == nullptr || strlen(path) >= kCachePathSize || find_cached(path) != nullptr || !zq_file_exists(path))
        return;
    media_environment* environment = nullptr;
    ensure_media_environment(&environment);
    cached_file* c = static_cast<cached_file*>(zq_calloc(sizeof(cached_file), "rtp file cache"));
    ZQ_FATAL_ASSERT(c!=0);
    zq_string_copy(c->path, sizeof(c->path), path);
    c->contents = zq_load_file(path);
    // On a failed exchange, head is reloaded and next is pointed at it again before the retry.
    cached_file* head = g_cache.load();
    do {
        c->next = head;
    } while (!g_cache.compare_exchange_weak(head, c));
}

// Walks the headers only, skipping the packet bytes. The result is the last time minus the first,
// in µs divided by 1000: 1000000 and 61000000 give 60000 ms. An empty file gives 0.
uint32_t rtp_file_length_milliseconds(const char* path)
{
    if (path == nullptr)
        return 0;
    FILE* f = fopen(path, "rb");
    if (f == nullptr)
        return 0;
    record_header h;
    bool have_first = false;
    uint64_t first = 0, last = 0;
    while (read_header(f, &h)) {
        if (!have_first) {
            first = h.time;
            have_first = true;
        }
        last = h.time;
        // An over-long record ends the walk like the end of the file.
        if (h.length > RTP_FILE_MAX_RECORD || fseek(f, long(h.length), SEEK_CUR) != 0)
            break;
    }
    fclose(f);
    return uint32_t((last - first) / 1000);
}

rtp_packet_t* rtp_file_get_packet(const char* path, uint32_t* offset, uint64_t* time)
{
    FILE* f = path != nullptr ? fopen(path, "rb") : nullptr;
    if (f == nullptr)
        return nullptr;
    record_header first;
    record_header h;
    rtp_packet_t* pkt = nullptr;
    // The first record supplies the time base, so the returned time is relative to it.
    if (!read_header(f, &first)) {
        fclose(f);
        return nullptr;
    }
    // *offset is an absolute byte offset: offset 0 returns the first record with time 0 and moves
    // the offset to 12 plus its length.
    if (fseek(f, long(*offset), SEEK_SET) == 0 && read_header(f, &h) && h.length <= RTP_FILE_MAX_RECORD) {
        uint8_t buffer[RTP_FILE_MAX_RECORD + 1];
        if (fread(buffer, 1, h.length, f) == h.length) {
            pkt = rtp_packet_create_copy(nullptr, buffer, int32_t(h.length), "RTP file RTP packet", false);
            *offset += 12 + h.length;
            *time = h.time - first.time;
        }
    }
    fclose(f);
    // On any failure the offset and time drop to 0, so a caller stepping through the file starts
    // again from the beginning.
    if (pkt == nullptr) {
        *offset = 0;
        *time = 0;
    }
    return pkt;
}
