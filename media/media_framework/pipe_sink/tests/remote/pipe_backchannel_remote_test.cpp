// A pipe sink whose source lives in another process: a master (mode 1)
// holds a producer joined to a pipe_source, a slave (mode 2) holds the
// pipe_sink of the same handle with a consumer that wants 320x180. The
// slave's pictures come from the master's framework (the slave's pipe
// transport carries them with the master's handle as their source), so the
// sink's size wish has to cross the TCP transport as a back-channel payload
// before the producer can see it.
//
// The test runs this binary twice more, as the master and the slave roles
// below; each role does nothing unless its environment names it.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/media_framework/pipe_sink/mf_pipe_sink.h"
#include "media/media_framework/pipe_source/mf_pipe_picture_record.h"
#include "media/media_framework/pipe_source/mf_pipe_source.h"
#include "media/media_framework/pipe_transport/mf_pipe_lowlevel.h"
#include "media/mf_remote/routing/mf_remote.h"
#include "media/video/include/video_connection.h"
#include "media/video/videosurface/videosurface.h"

extern char** environ;

namespace {

constexpr uint8_t kSlaveHost = 6;
constexpr mf_object_handle_t kPipe = 0x7300;

// Never destroyed: the transport's threads report until the process ends.
std::mutex& g_lock = *new std::mutex();
std::vector<std::pair<mf_handle_t, std::string>>& g_statuses = *new std::vector<std::pair<mf_handle_t, std::string>>();

void on_status(mf_handle_t framework, mf_object_handle_t, mf_status_t type, const char* text)
{
    if (type == MF_STATUS_JSON_REPORT)
        return;  // its pointer is a JSON value, not a text
    std::lock_guard<std::mutex> lock(g_lock);
    g_statuses.emplace_back(framework, text != nullptr ? text : "");
}
void on_data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

template <typename F>
bool wait_for(F condition, int seconds)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return condition();
}

mf_handle_t start_framework(mf_remote_mode_t mode, uint32_t host)
{
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    mf_load();
    static std::string address;
    address = std::string("127.0.0.1:") + getenv("PIPE_TEST_PORT");
    mf_remote_config_t config = {};
    config.allocator = allocator;
    config.status_callback = on_status;
    config.data_callback = on_data;
    config.name = host == 0 ? "pipe master" : "pipe slave";
    config.host_id = host;
    config.media_address = address.c_str();
    config.data_threads = 1;
    config.quick_exit = true;
    const mf_handle_t handle = mf_remote_init(mode, &config, nullptr);
    if (mode != MF_REMOTE_MODE_MASTER)
        return handle;
    // The master's transport has no framework of its own: the producer's
    // framework is one of this process (host 0) beside it.
    const mf_handle_t producer = mf_handle_compose(0, 1);
    mf_init(allocator, on_status, on_data, "pipe producer", producer, "set_affinity=0", nullptr);
    return producer;
}

mf_object_t* create_object(mf_handle_t framework, const char* type)
{
    mf_global_context* ctx = mf_get_global_context(framework);
    if (ctx == nullptr || !mf_object_submit_create(ctx, kPipe, type, type))
        return nullptr;
    mf_object_t* o = nullptr;
    wait_for(
        [&] {
            o = mf_find_object(ctx, kPipe);
            return o != nullptr && o->status_created != 0 && o->state != nullptr;
        },
        60);
    return o;
}

bool role_is(const char* role)
{
    const char* r = getenv("PIPE_TEST_ROLE");
    return r != nullptr && strcmp(r, role) == 0;
}

TEST(PipeRemoteRole, Master)
{
    if (!role_is("master"))
        GTEST_SKIP() << "run by PipeBackChannelAcrossProcesses";
    const mf_handle_t master = start_framework(MF_REMOTE_MODE_MASTER, 0);
    ASSERT_NE(master, 0u);
    mf_object_t* source = create_object(master, "pipe_source");
    ASSERT_NE(source, nullptr);
    video_output_t producer;
    video_output_init(&producer, nullptr, nullptr);
    video_connect(&producer, mf_pipe_source_get_input(mf_get_global_context(master), source, 0));
    printf("LISTENING %" PRIu64 "\n", uint64_t(master));
    fflush(stdout);

    mf_handle_t slave = 0;
    ASSERT_TRUE(wait_for(
        [&] {
            std::lock_guard<std::mutex> lock(g_lock);
            for (auto& s : g_statuses)
                if (s.second.rfind("Register\n", 0) == 0 && ((s.first >> 8) & 0xff) == kSlaveHost)
                    slave = s.first;
            return slave != 0;
        },
        60));
    const std::string add = "add_dest\nmf_handle " + std::to_string(slave);
    ASSERT_TRUE(mf_object_submit_control(mf_get_global_context(master), kPipe, add.c_str(), uint32_t(add.size()),
                                         nullptr, 0));
    printf("SLAVE %" PRIu64 "\n", uint64_t(slave));
    fflush(stdout);

    video_backchannel_data_t wish{};
    const bool seen = wait_for(
        [&] {
            video_output_get_backchannel(&producer, &wish);
            return wish.max_size_present && wish.max_width != 0;
        },
        60);
    printf("PRODUCER_SEES %d %ux%u consumers %u\n", seen ? 1 : 0, wish.max_width, wish.max_height,
           unsigned(wish.num_consumers));
    fflush(stdout);
    // Serves until the test kills it: the slave ends when its master goes.
    for (;;)
        sleep(1);
}

// The slave's consumer: keeps the size of what it gets, wants 320x180.
std::atomic<int> g_got_width{0};
std::atomic<int> g_got_height{0};
void consumer_add(void*, videosurface* s)
{
    g_got_width.store(s->width);
    g_got_height.store(s->height);
}
void consumer_wish(void*, video_backchannel_data_t* d)
{
    d->max_size_present = 1;
    d->max_width = 320;
    d->max_height = 180;
    d->consumer_count_present = 1;
    d->num_consumers = 1;
}

TEST(PipeRemoteRole, Slave)
{
    if (!role_is("slave"))
        GTEST_SKIP() << "run by PipeBackChannelAcrossProcesses";
    const mf_handle_t master = std::strtoull(getenv("PIPE_TEST_MASTER"), nullptr, 10);
    const mf_handle_t slave = start_framework(MF_REMOTE_MODE_SLAVE, kSlaveHost);
    ASSERT_NE(slave, 0u);
    mf_object_t* sink = create_object(slave, "pipe_sink");
    ASSERT_NE(sink, nullptr);
    video_input_t consumer;
    video_input_init(&consumer, nullptr, consumer_add, consumer_wish, nullptr);
    video_connect(mf_pipe_sink_get_output(mf_get_global_context(slave), sink, 0), &consumer);

    // A 1280x720 picture of the master's pipe source, over and over, as the
    // pipe transport hands it to this framework's sink.
    videosurface* picture = videosurface_create(VIDEOSURFACE_PIXEL_FORMAT_YUV420, 1280, 720, 0);
    for (int r = 0; r < 720; r++)
        memset(picture->y + r * picture->stride_y, r & 0xff, 1280);
    for (int r = 0; r < 360; r++) {
        memset(picture->u + r * picture->stride_uv, 0x80, 640);
        memset(picture->v + r * picture->stride_uv, 0x40, 640);
    }
    mf_pipe_picture_record_t record;
    mf_pipe_record_fill(&record, picture, false, 0);
    bool told = false;
    for (;;) {
        uint32_t sent = 0;
        mf_pipe_meta_tx(&slave, 1, master, kPipe, record.bytes, MF_PIPE_RECORD_SIZE, &sent);
        mf_pipe_surface_tx(&slave, 1, master, kPipe, picture->y, 1280, 720, uint32_t(picture->stride_y), &sent);
        mf_pipe_surface_tx(&slave, 1, master, kPipe, picture->u, 640, 360, uint32_t(picture->stride_uv), &sent);
        mf_pipe_surface_tx(&slave, 1, master, kPipe, picture->v, 640, 360, uint32_t(picture->stride_uv), &sent);
        if (!told && g_got_width.load() != 0) {
            printf("CONSUMER_GOT %dx%d\n", g_got_width.load(), g_got_height.load());
            fflush(stdout);
            told = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

// ---- the driver ----

uint16_t free_port_pair()
{
    for (int attempt = 0; attempt < 100; ++attempt) {
        int a = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(a, reinterpret_cast<sockaddr*>(&address), sizeof(address));
        socklen_t length = sizeof(address);
        getsockname(a, reinterpret_cast<sockaddr*>(&address), &length);
        const uint16_t port = ntohs(address.sin_port);
        int b = socket(AF_INET, SOCK_STREAM, 0);
        address.sin_port = htons(uint16_t(port + 1));
        const bool ok = port < 65534 && bind(b, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        close(a);
        close(b);
        if (ok)
            return port;
    }
    return 0;
}

struct child
{
    pid_t pid = -1;
    int out = -1;
    std::string seen;

    bool start(const char* role, uint16_t port, const std::string& master)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<std::string> env_text;
        for (char** e = environ; *e != nullptr; ++e)
            env_text.emplace_back(*e);
        env_text.push_back(std::string("PIPE_TEST_ROLE=") + role);
        env_text.push_back("PIPE_TEST_PORT=" + std::to_string(port));
        env_text.push_back("PIPE_TEST_MASTER=" + master);
        std::vector<char*> env;
        for (auto& e : env_text)
            env.push_back(e.data());
        env.push_back(nullptr);
        std::string filter = std::string("--gtest_filter=PipeRemoteRole.") + (strcmp(role, "master") == 0 ? "Master" : "Slave");
        char self[] = "/proc/self/exe";
        char* argv[] = {self, filter.data(), nullptr};
        const int rc = posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, env.data());
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out = fds[0];
        fcntl(out, F_SETFL, O_NONBLOCK);
        return rc == 0;
    }
    void drain()
    {
        char buffer[4096];
        ssize_t n;
        while ((n = read(out, buffer, sizeof(buffer))) > 0)
            seen.append(buffer, size_t(n));
    }
    // The rest of the line that starts with `key `, once it is complete.
    bool value_of(const std::string& key, std::string* value, int seconds)
    {
        return wait_for(
            [&] {
                drain();
                const size_t at = seen.find(key + " ");
                const size_t end = at == std::string::npos ? at : seen.find('\n', at);
                if (end == std::string::npos)
                    return false;
                *value = seen.substr(at + key.size() + 1, end - at - key.size() - 1);
                return true;
            },
            seconds);
    }
    ~child()
    {
        if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (out >= 0)
            close(out);
    }
};

TEST(PipeBackChannelAcrossProcesses, ProducerSeesTheSizeTheRemoteSinksConsumerWants)
{
    const uint16_t port = free_port_pair();
    ASSERT_NE(port, 0);
    child master, slave;
    ASSERT_TRUE(master.start("master", port, ""));
    std::string master_handle;
    ASSERT_TRUE(master.value_of("LISTENING", &master_handle, 120)) << master.seen;
    ASSERT_TRUE(slave.start("slave", port, master_handle));

    // The sink delivers its 1280x720 pictures halved twice to its consumer...
    std::string got;
    EXPECT_TRUE(slave.value_of("CONSUMER_GOT", &got, 120)) << slave.seen;
    EXPECT_EQ(got, "320x180");
    // ...and the master's producer sees that size as the wish of its pipe.
    std::string sees;
    ASSERT_TRUE(master.value_of("PRODUCER_SEES", &sees, 180)) << master.seen;
    EXPECT_EQ(sees, "1 320x180 consumers 1") << master.seen;
    std::string slave_handle;
    ASSERT_TRUE(master.value_of("SLAVE", &slave_handle, 1));
    EXPECT_EQ((std::strtoull(slave_handle.c_str(), nullptr, 10) >> 8) & 0xff, kSlaveHost);
}

} // namespace
