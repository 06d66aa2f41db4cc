// RTP capture file writer.
#include <cstring>

#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/media_environment/media_environment.h"
#include "media/media_common/rtp/rtp_file.h"
#include "media/media_common/zq_media_util/zq_media_debug_file.h"
#include "media/media_common/zq_media_util/zq_media_util.h"

namespace {

// Appends each packet as a record: an 8-byte little-endian time, a 4-byte length and then the
// bytes, flushed after every write. By default the time is microseconds since the writer was
// created. In RTP-time mode the first packet's timestamp is the base, and elapsed 90 kHz ticks are
// scaled to microseconds. rtp_file_writer_write_with_playout_time writes the time the caller
// gives. When the file could not be created, every write does nothing.
void put_le(uint8_t* p, uint64_t v, int bytes)
{
    for (int i = 0; i < bytes; ++i)
        p[i] = uint8_t(v >> (8 * i));
}

void write_record(rtp_file_writer_t* wr, const rtp_packet_t* pkt, uint64_t time)
{
    if (wr->file == nullptr || pkt == nullptr)
        return;
    uint8_t header[12];
    put_le(header, time, 8);
    // The reader refuses records longer than 16383 bytes.
    put_le(header + 8, uint32_t(pkt->length), 4);
    fwrite(header, 1, sizeof(header), wr->file);
    if (pkt->length > 0)
        fwrite(pkt->data, 1, size_t(pkt->length), wr->file);
    // Flushing each record keeps the file readable up to the last packet if the process stops.
    fflush(wr->file);
    wr->count++;
}

} // namespace

rtp_file_writer_t* rtp_file_writer_create(media_environment* environment, const char* path, bool rtp_time_mode)
{
    ensure_media_environment(&environment);
    rtp_file_writer_t* wr = static_cast<rtp_file_writer_t*>(zq_calloc(sizeof(rtp_file_writer_t), "rtp file writer"));
    ZQ_FATAL_ASSERT(wr!=0);
    wr->environment = environment;
    // On failure the writer is still returned and records nothing, because each write checks file
    // first.
    wr->file = zq_media_debug_file_create_supplied(path);
    if (wr->file == nullptr)
        zq_printf("rtp file writer: could not create %s\n", path != nullptr ? path : "(null)");
    // In RTP-time mode the first packet's timestamp replaces this clock value.
    wr->start = rtp_microsecond_clock(environment->rtp);
    wr->rtp_time_mode = rtp_time_mode;
    return wr;
}

void rtp_file_writer_write(rtp_file_writer_t* wr, const rtp_packet_t* pkt)
{
    if (wr == nullptr || pkt == nullptr || wr->file == nullptr)
        return;
    uint64_t time;
    if (wr->rtp_time_mode) {
        if (!wr->have_base) {
            wr->start = pkt->timestamp;
            wr->have_base = true;
        }
        // The 32-bit subtraction survives a timestamp wrap. Ticks times 1000 / 90 gives
        // microseconds: 9000 ticks become 100000 µs.
        time = uint64_t(uint32_t(pkt->timestamp - uint32_t(wr->start))) * 1000 / 90;
    } else {
        time = rtp_microsecond_clock(wr->environment->rtp) - wr->start;
    }
    write_record(wr, pkt, time);
}

void rtp_file_writer_write_with_playout_time(rtp_file_writer_t* wr, const rtp_packet_t* pkt, uint64_t time)
{
    // The time is written as given, with no base subtracted.
    if (wr != nullptr)
        write_record(wr, pkt, time);
}

void rtp_file_writer_destroy(rtp_file_writer_t* wr)
{
    if (wr == nullptr)
        return;
    if (wr->file != nullptr)
        fclose(wr->file);
    zq_free(wr);
}
