// The framework test driver (see mf_test_driver.h).
#include "media/media_framework/testing/mf_test_driver.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/audio_resync_fifo/audio_resync_fifo.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_common/rtp/rtp_packet.h"
#include "media/media_framework/grammar/mf_report.h"
#include "media/media_framework/sync_pipe/mf_sync_pipe.h"
#include "media/mf_remote/routing/mf_remote.h"

// Declared here so posix_spawnp in start_audio_pipe can hand ffmpeg this process's environment.
extern char** environ;

namespace mf_testing {
namespace {

// Set by Create before mf_remote_init, so callbacks made during init already reach the driver;
// Destroy clears it under the driver's mutex.
ZqMfTestDriver* g_driver = nullptr;  // the process's one driver

// Passed to mf_remote_init as the status callback; once Destroy has cleared g_driver, statuses are
// dropped.
void on_status(mf_handle_t, mf_object_handle_t object, mf_status_t type, const char* text)
{
    if (g_driver != nullptr)
        g_driver->onStatus(object, type, text);
}

void on_data(mf_handle_t, mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    if (g_driver != nullptr)
        g_driver->onData(object, tag, bytes, length);
}

// Built once, on first call, as a function-local static: the native environment and the allocator
// provider are set up before the allocator is made, then multithreading is enabled with that
// allocator.
MemoryAllocator* allocator()
{
    static MemoryAllocator* a = [] {
        zq_native_environment_initialise();
        MemoryAllocatorProvider::initialise();
        MemoryAllocator* m = MemoryAllocatorProviderBasic::Create(16);
        zq_environment_initialise_multithreading(m, true);
        return m;
    }();
    return a;
}

// Port 0 lets the kernel choose the port. Returns -1 if the socket cannot be made or bound, for
// example when the port is already taken.
int udp_socket(uint16_t port)
{
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // 4 << 20 is 4 MiB of receive buffer, so a burst of datagrams can queue while the receive
    // thread is busy.
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);  // loopback only
    a.sin_port = htons(port);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t port_of(int fd)
{
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
}

// Maps status values 0 to 9 to names for the log; any other value prints as "?".
const char* type_name(mf_status_t type)
{
    static const char* const names[] = {"FATAL", "FRAMEWORK", "INFO",  "ERROR", "PLEA",
                                        "REPORT", "TRACE",   "ASYNC", "DTRACE", "JSON"};
    return unsigned(type) < 10 ? names[type] : "?";
}

std::string hex(uint64_t v)
{
    // 24 bytes hold the 16 hex digits of a 64-bit value plus the terminator.
    char b[24];
    snprintf(b, sizeof(b), "%llx", static_cast<unsigned long long>(v));
    return b;
}

// ---- the RTP sink object type ----
// Its input's packets, sent on the producer's thread, go to the loopback
// port that its one message names: "port <n>".

constexpr uint32_t kSinkMarkerAlive = 0x5151AB1Eu;

// Owned by the object through object->state, from sink_create until sink_destroy.
struct rtp_sink_context
{
    uint32_t marker;
    int fd;
    // Stays 0 until a valid "port <n>" message arrives, and packets are dropped while it is 0. It
    // is written by the message thread and read by the producer's thread.
    uint16_t port;  // atomic
    rtp_input in;
};

void sink_packet(void* user_data, const rtp_packet* packet)
{
    auto* c = static_cast<rtp_sink_context*>(user_data);
    // The acquire load pairs with the release store in sink_message.
    const uint16_t port = __atomic_load_n(&c->port, __ATOMIC_ACQUIRE);
    // sink_destroy zeroes the marker first, so a packet that sees 0 is not sent. Empty or null
    // packets are skipped.
    if (c->marker != kSinkMarkerAlive || port == 0 || packet == nullptr || packet->data == nullptr ||
        packet->length <= 0)
        return;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    // Each packet goes out as one datagram, byte for byte.
    sendto(c->fd, packet->data, size_t(packet->length), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
}

void sink_create(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<rtp_sink_context*>(mf_malloc(ctx, sizeof(rtp_sink_context), "test rtp sink"));
    // If allocation fails, state stays unset and every other sink callback treats the object as
    // absent.
    if (c == nullptr)
        return;
    c->fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // Only a socket failure is reported with an error; the create is refused by leaving state
    // unset.
    if (c->fd < 0) {
        mf_free(ctx, c);
        mf_errorf(ctx, object->handle, "test_rtp_sink: no socket, create refused");
        return;
    }
    c->marker = kSinkMarkerAlive;
    // The sink sends nothing until its port message arrives.
    c->port = 0;
    rtp_input_init(&c->in);
    c->in.user_data = c;
    c->in.packet = sink_packet;
    object->state = c;
}

void sink_destroy(mf_global_context* ctx, mf_object_t* object)
{
    auto* c = static_cast<rtp_sink_context*>(object->state);
    if (c == nullptr)
        return;
    // The marker is cleared before the input is torn down and the socket closed.
    c->marker = 0;
    rtp_input_destroy(&c->in);
    close(c->fd);
    mf_free(ctx, c);
    object->state = nullptr;
}

void sink_message(mf_global_context* ctx, mf_object_t* object, char* text, uint32_t length, mf_data_block_t*)
{
    auto* c = static_cast<rtp_sink_context*>(object->state);
    // The text is bounded by length, so a missing terminator is tolerated.
    const std::string message(text, strnlen(text, length));
    unsigned port = 0;
    char end = 0;
    // sscanf returns 2 when any character follows the number, so only exactly "port <n>" is
    // accepted. "port 0" and "port 70000" are refused, and the earlier port is kept.
    if (c == nullptr || sscanf(message.c_str(), "port %u%c", &port, &end) != 1 || port == 0 || port > 65535) {
        mf_errorf(ctx, object->handle, "test_rtp_sink: expected \"port <1-65535>\"");
        return;
    }
    __atomic_store_n(&c->port, uint16_t(port), __ATOMIC_RELEASE);
}

rtp_input* sink_input(mf_global_context*, mf_object_t* object, uint16_t index)
{
    auto* c = static_cast<rtp_sink_context*>(object->state);
    // The sink has only input 0.
    return c != nullptr && index == 0 ? &c->in : nullptr;
}

// constexpr, so that g_rtp_sink_table below can be constinit and exist before any Create registers
// it.
constexpr mf_object_call_table_t rtp_sink_table()
{
    mf_object_call_table_t t{};
    t.name = "test_rtp_sink";
    t.priority = 2;
    t.process_message = sink_message;
    t.create = sink_create;
    t.destroy = sink_destroy;
    t.get_rtp_input = sink_input;
    t.media_type = 1;
    return t;
}

constinit const mf_object_call_table_t g_rtp_sink_table = rtp_sink_table();

} // namespace

ZqMfTestDriver* ZqMfTestDriver::Create(const char* name, const std::string& log_dir)
{
    // Only one driver may exist at a time, because the callbacks reach it through g_driver.
    if (g_driver != nullptr)
        return nullptr;
    auto* d = new ZqMfTestDriver();
    d->m_log_dir = log_dir;
    // The "e" in the mode sets close-on-exec, so ffmpeg children do not inherit the log. If the
    // file cannot be opened, m_log stays null and statuses are kept only in memory.
    if (!log_dir.empty())
        d->m_log = fopen((log_dir + "/status.log").c_str(), "we");
    // m_wake wakes the receive thread's poll; m_send_fd is an unconnected loopback socket that
    // onData sends RTP out through.
    if (pipe2(d->m_wake, O_CLOEXEC) != 0 || (d->m_send_fd = udp_socket(0)) < 0) {
        delete d;
        return nullptr;
    }
    g_driver = d;
    mf_load();
    // Registration is skipped when the type already exists, as it does for a second driver made in
    // the same process.
    if (mf_find_object_type(g_rtp_sink_table.name) == nullptr)
        mf_register_object(&g_rtp_sink_table);
    d->m_framework = mf_remote_init(MF_REMOTE_MODE_LOCAL, allocator(), on_status, on_data, name, 0, "");
    if (d->m_framework == 0) {
        g_driver = nullptr;
        delete d;
        return nullptr;
    }
    // Started last, once the framework handle it passes data to is valid.
    d->m_receiver = std::thread([d] { d->receiveLoop(); });
    return d;
}

// The framework lives until the process ends; its callbacks stop reaching the driver here.
void ZqMfTestDriver::Destroy(ZqMfTestDriver* d)
{
    if (d == nullptr)
        return;
    // The write makes the receive thread's poll return at once rather than after its 20 ms
    // timeout.
    d->m_stop = true;
    (void)!write(d->m_wake[1], "x", 1);
    // The thread is joined before the listener sockets it polls are closed.
    d->m_receiver.join();
    {
        std::lock_guard<std::mutex> lock(d->m_mutex);
        g_driver = nullptr;
        for (const listener& l : d->m_listeners) {
            close(l.rtp_fd);
            close(l.rtcp_fd);
        }
        if (d->m_log != nullptr)
            fclose(d->m_log);
        d->m_log = nullptr;
    }
    close(d->m_send_fd);
    close(d->m_wake[0]);
    close(d->m_wake[1]);
    delete d;
}

void ZqMfTestDriver::control(mf_object_handle_t object, const std::string& text, const std::vector<uint8_t>& attachment)
{
    // An empty attachment is passed as null with length 0.
    mf_remote_control(m_framework, object, text.data(), uint32_t(text.size()),
                      attachment.empty() ? nullptr : attachment.data(), uint32_t(attachment.size()), nullptr);
}

bool ZqMfTestDriver::create(mf_object_handle_t object, const char* type)
{
    // Object 0 takes the create command. The loop below polls every 2 ms, for up to 30 s, until
    // the framework marks the object created. On timeout it returns false, though the create may
    // still finish later.
    control(0, std::string("create ") + type + "\nhandle " + std::to_string(object));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < end) {
        mf_object_t* o = mf_lookup_object(m_framework, object);
        if (o != nullptr && __atomic_load_n(&o->status_created, __ATOMIC_ACQUIRE) != 0)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The framework refuses to destroy a connected object: its connections go first.
void ZqMfTestDriver::destroy(mf_object_handle_t object)
{
    std::vector<route> joined;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Erase-in-place loop: i advances only when nothing was erased at i. A connection from the
        // object to itself is matched once.
        for (size_t i = 0; i < m_connections.size();) {
            if (m_connections[i].from == object || m_connections[i].to == object) {
                joined.push_back(m_connections[i]);
                m_connections.erase(m_connections.begin() + long(i));
            } else {
                i++;
            }
        }
    }
    // The framework is called outside the lock. Each route is disconnected with the overload that
    // made it.
    for (const route& r : joined) {
        if (r.indexed)
            mf_remote_disconnect(m_framework, m_framework, r.from, r.from_index, r.to, r.to_index);
        else
            mf_remote_disconnect(m_framework, m_framework, r.from, r.to);
    }
    control(0, "destroy\nhandle " + std::to_string(object));
}

void ZqMfTestDriver::connect(mf_object_handle_t producer, mf_object_handle_t consumer)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Recorded before connecting, so destroy can later undo it. The port field is unused for
        // connections.
        m_connections.push_back({producer, consumer, 0});
    }
    mf_remote_connect(m_framework, m_framework, producer, consumer);
}

void ZqMfTestDriver::connect(mf_object_handle_t producer, uint8_t producer_index, mf_object_handle_t consumer,
                             uint8_t consumer_index)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_connections.push_back({producer, consumer, 0, true, producer_index, consumer_index});
    }
    mf_remote_connect(m_framework, m_framework, producer, producer_index, consumer, consumer_index);
}

bool ZqMfTestDriver::create_rtp_sink(mf_object_handle_t object, uint16_t port)
{
    // The sink must exist before its port message is sent.
    if (!create(object, g_rtp_sink_table.name))
        return false;
    control(object, "port " + std::to_string(port));
    return true;
}

uint16_t ZqMfTestDriver::listen(mf_object_handle_t object)
{
    // An even port whose neighbour is free too.
    for (int attempt = 0; attempt < 64; attempt++) {
        // A probe socket gets a free port from the kernel, which is then rounded down to even. For
        // example, 40001 becomes RTP 40000 and RTCP 40001.
        const int probe = udp_socket(0);
        if (probe < 0)
            return 0;
        const uint16_t port = uint16_t(port_of(probe) & ~1u);
        // The probe is closed so its port can be bound again. Another socket may take that port in
        // between, hence up to 64 tries.
        close(probe);
        const int rtp = udp_socket(port);
        const int rtcp = rtp >= 0 ? udp_socket(uint16_t(port + 1)) : -1;
        if (rtp >= 0 && rtcp >= 0) {
            std::lock_guard<std::mutex> lock(m_mutex);
            // receiveLoop rebuilds its poll set each pass, so this pair is polled within about 20
            // ms.
            m_listeners.push_back({object, rtp, rtcp, port});
            return port;
        }
        // The RTCP port was taken, so the RTP socket is released and the next try starts afresh.
        if (rtp >= 0)
            close(rtp);
    }
    return 0;
}

void ZqMfTestDriver::link_lipsync(mf_object_handle_t from, mf_object_handle_t to)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // onData looks this route up for "LipSyncLink" data; the port field is unused here.
    m_lipsync_routes.push_back({from, to, 0});
}

void ZqMfTestDriver::send_rtp_to(mf_object_handle_t object, uint16_t port)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // onData looks this route up for RTP-tagged data; the "to" field is unused here.
    m_rtp_routes.push_back({object, 0, port});
}

bool ZqMfTestDriver::start_audio_pipe(mf_object_handle_t pipe_handle, const std::string& output_path)
{
    int fds[2];
    // Both ends are close-on-exec, and the dup2 to fd 0 clears that flag in the child only. ffmpeg
    // therefore holds just the read end, as its stdin, and sees end of file once the write end
    // closes.
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    const char* argv[] = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "s16le", "-ar", "48000",
                          "-ac", "1", "-i", "pipe:0", output_path.c_str(), nullptr};
    // posix_spawnp searches PATH for ffmpeg.
    const int rc = posix_spawnp(&m_ffmpeg, "ffmpeg", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The driver keeps only the write end.
    close(fds[0]);
    if (rc != 0 || !create(pipe_handle, "sync_pipe")) {
        // Closing the write end gives a spawned ffmpeg end of file so it can exit. m_ffmpeg stays
        // set for finish_audio_pipe to reap.
        close(fds[1]);
        return false;
    }
    // Ownership is given before the fd, so destroying the pipe closes the write end. Audio then
    // goes out only once the last message enables it.
    control(pipe_handle, "pipe_fd\ntake_ownership yes");
    control(pipe_handle, "pipe_fd\naudio " + std::to_string(fds[1]));
    control(pipe_handle, "control\nenabled yes\naudio_only yes");
    return true;
}

int ZqMfTestDriver::finish_audio_pipe(mf_object_handle_t pipe_handle)
{
    // The sync pipe owns the write end: destroying it closes the pipe.
    destroy(pipe_handle);
    // Returns -1 when no child was spawned.
    if (m_ffmpeg <= 0)
        return -1;
    int status = 0;
    // Blocks until ffmpeg has read to end of file and exited.
    waitpid(m_ffmpeg, &status, 0);
    m_ffmpeg = -1;
    // -1 also when ffmpeg was ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The pipe reads its FIFO only under its own lock, so the FIFO's counters
// hold still while that lock is held here.
bool ZqMfTestDriver::audio_pipe_counts_of(mf_object_handle_t pipe_handle, audio_pipe_counts* counts) const
{
    mf_object_t* object = mf_lookup_object(m_framework, pipe_handle);
    // The name is checked before object->state is cast to the sync pipe's context.
    if (object == nullptr || strcmp(object->call_table.name, "sync_pipe") != 0 || object->state == nullptr)
        return false;
    auto* c = static_cast<mf_sync_pipe_context_t*>(object->state);
    zq_lock(&c->lock);
    const audio_resync_fifo_stats stats = audio_resync_fifo_get_stats(c->audio_fifo);
    const uint32_t per_ms = audio_resync_fifo_get_sample_rate(c->audio_fifo) / 1000;
    const float step_ms = c->audio_fifo->adjust_step_ms;
    // For example, at 48000 Hz per_ms is 48, so 4800 dropped samples count as 100 ms. A rate below
    // 1000 gives 0 ms.
    counts->drained_ms = per_ms != 0 ? stats.dropped_samples / per_ms : 0;
    // Step counts times the step length, for example 3 down steps of 10 ms give 30 ms.
    counts->shortened_ms = uint32_t(float(stats.total.down) * step_ms);
    counts->lengthened_ms = uint32_t(float(stats.total.up) * step_ms);
    counts->steps_dropped = c->audio_frames_dropped;
    zq_unlock(&c->lock);
    return true;
}

std::vector<status_entry> ZqMfTestDriver::statuses() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy taken under the lock, so callers can read it while callbacks keep appending.
    return m_statuses;
}

std::vector<data_entry> ZqMfTestDriver::data() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_data;
}

void ZqMfTestDriver::onStatus(mf_object_handle_t object, mf_status_t type, const char* text)
{
    // A JSON report's pointer is its value, kept here written out.
    std::string kept = type == MF_STATUS_JSON_REPORT ? mf_json_report_text(text) : (text != nullptr ? text : "");
    std::lock_guard<std::mutex> lock(m_mutex);
    m_statuses.push_back({object, type, kept});
    if (m_log != nullptr) {
        fprintf(m_log, "%s %s %s\n", type_name(type), hex(object).c_str(), kept.c_str());
        // Each line is flushed at once, so the log holds everything up to the last status even if
        // the process dies.
        fflush(m_log);
    }
}

void ZqMfTestDriver::onData(mf_object_handle_t object, const char* tag, const uint8_t* bytes, uint32_t length)
{
    std::vector<mf_object_handle_t> lipsync_to;
    uint16_t rtp_port = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_data.push_back({object, tag, std::vector<uint8_t>(bytes, bytes + length)});
        if (!m_log_dir.empty()) {
            // Any character other than ASCII letters and digits becomes '_', so "FPRTP/x" becomes
            // "FPRTP_x". The tag is then cut to 40 characters. m_saved, increased under the lock,
            // keeps file names unique.
            std::string name = tag;
            for (char& ch : name)
                if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9')))
                    ch = '_';
            const std::string path = m_log_dir + "/data_" + std::to_string(m_saved++) + "_" + hex(object) + "_" +
                                     name.substr(0, 40) + ".bin";
            if (FILE* f = fopen(path.c_str(), "we")) {
                fwrite(bytes, 1, length, f);
                fclose(f);
            }
        }
        // LipSyncLink needs an exact match on the tag, while RTP matches any tag starting with
        // "FPRTP" or "RTP". When several RTP routes match, the last one wins.
        for (const route& r : m_lipsync_routes)
            if (r.from == object && strcmp(tag, "LipSyncLink") == 0)
                lipsync_to.push_back(r.to);
        for (const route& r : m_rtp_routes)
            if (r.from == object && (strncmp(tag, "FPRTP", 5) == 0 || strncmp(tag, "RTP", 3) == 0))
                rtp_port = r.port;
    }
    // Forwarding happens after the lock is released, so the framework is never called with the
    // driver's mutex held.
    for (mf_object_handle_t to : lipsync_to)
        control(to, "lipsync_link", std::vector<uint8_t>(bytes, bytes + length));
    if (rtp_port != 0) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(rtp_port);
        sendto(m_send_fd, bytes, length, 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    }
}

// Plain RTCP only: a compound packet whose lengths add up to the datagram
// (SRTCP adds its index and tag, and its sender times are enciphered).
void ZqMfTestDriver::handleRtcp(mf_object_handle_t object, const uint8_t* bytes, size_t length)
{
    size_t at = 0;
    while (at + 4 <= length)
        at += (size_t(bytes[at + 2] << 8 | bytes[at + 3]) + 1) * 4;
    // For a 42-byte SRTCP datagram, the walk reads 0xAAAA from the trailer after the first 28
    // bytes and overshoots, so the datagram is rejected. A sender report (type 200) needs at least
    // 28 bytes.
    if (at != length || length < 28 || bytes[1] != 200)
        return;
    // The NTP timestamp is at bytes 8 to 15 and the RTP timestamp at bytes 16 to 19, both
    // big-endian.
    const uint64_t ntp = uint64_t(ntohl(*reinterpret_cast<const uint32_t*>(bytes + 8))) << 32 |
                         ntohl(*reinterpret_cast<const uint32_t*>(bytes + 12));
    const uint32_t rtp_time = ntohl(*reinterpret_cast<const uint32_t*>(bytes + 16));
    m_sender_reports_in++;
    control(object, "rtcp_lipsync\nntp_time " + hex(ntp) + "\nrtp_time " + hex(rtp_time) + "\nuid " + hex(object));
}

void ZqMfTestDriver::receiveLoop()
{
    std::vector<uint8_t> buffer(65536);
    while (!m_stop) {
        // The wake pipe is slot 0 with a placeholder owner, so scanning starts at index 1. The
        // pipe is never read: once it is readable, m_stop is already true.
        std::vector<pollfd> fds{{m_wake[0], POLLIN, 0}};
        std::vector<std::pair<mf_object_handle_t, bool>> owners{{0, false}};
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (const listener& l : m_listeners) {
                fds.push_back({l.rtp_fd, POLLIN, 0});
                owners.push_back({l.object, true});
                fds.push_back({l.rtcp_fd, POLLIN, 0});
                owners.push_back({l.object, false});
            }
        }
        // The 20 ms timeout bounds how long a new listener or a stop request waits; a timeout or
        // an error just starts the next pass.
        if (poll(fds.data(), fds.size(), 20) <= 0)
            continue;
        for (size_t i = 1; i < fds.size(); i++) {
            if ((fds[i].revents & POLLIN) == 0)
                continue;
            // 64 KiB holds any UDP datagram.
            const ssize_t n = recv(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n <= 0)
                continue;
            if (owners[i].second) {
                // RTCP multiplexed on the RTP port (payload types 72-76) goes the RTCP way.
                if (n >= 2 && (buffer[1] & 0x7F) >= 72 && (buffer[1] & 0x7F) <= 76) {
                    handleRtcp(owners[i].first, buffer.data(), size_t(n));
                    continue;
                }
                // Only datagrams handed on as RTP are counted.
                m_datagrams_in++;
                mf_remote_data(m_framework, owners[i].first, buffer.data(), uint32_t(n), true);
            } else {
                handleRtcp(owners[i].first, buffer.data(), size_t(n));
            }
        }
    }
}

} // namespace mf_testing
