// Thread-safety proof of object synchronisation, built apart with
// ThreadSanitizer: two controller threads connect and disconnect producers
// and consumers that they share, while a third feeds the producers data and
// wakes their consumers and a fourth keeps destroying (and, when that is
// carried out, creating again) one producer and one consumer under them.
// Every operation must complete (no stall), no destroy may meet a joined end
// (the types stop the process on one), the ends must be separated at the
// end, and the run must be free of races.
//
//   mf_control_threads [rounds per controller]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment.h"
#include "media/audio/include/audio_connection.h"
#include "media/media_common/include/rtp_connection.h"
#include "media/media_framework/control/mf_control.h"
#include "media/media_framework/control/mf_pipe_manager.h"
#include "media/video/include/video_connection.h"

namespace {

// Stress-runs one framework instance, named by kHandle, through which every message, data call and
// object lookup goes. Each object's state is an ends record made in e_create and freed in
// e_destroy; the getters hand out its index-0 ends, e_data pushes a surface through whatever the
// video output is joined to, and the status and output callbacks count problems and joins in
// g_errors and g_joins. The polling helpers read object flags under each object's lock to tell
// when creates, destroys and queue work are done. main starts the threads, stops them in a fixed
// order, then checks the end state and destroys everything.
constexpr mf_handle_t kHandle = 0xBEEF0003;
constexpr mf_object_handle_t kProducers[2] = {11, 12};
constexpr mf_object_handle_t kConsumers[2] = {21, 22};

// One object's state holds both kinds of end; a producer's getters hand out only the outputs and a
// consumer's only the inputs, so the other half stays initialised but unused.
struct ends
{
    audio_output_t audio_out;
    audio_input_t audio_in;
    video_output_t video_out;
    video_input_t video_in;
    rtp_output rtp_out;
    rtp_input rtp_in;
    int data;
    int runs;
    int surfaces;
};

// Atomics, because the callbacks that bump them run on framework threads while main reads them.
std::atomic<int> g_errors{0};
std::atomic<int> g_joins{0};

// Counted only on the call that reports a completed join (connected and after), so each successful
// connect adds exactly one.
void output_state(void*, bool connected, bool after)
{
    if (connected && after)
        g_joins++;
}

void status(mf_handle_t, mf_object_handle_t, mf_status_t type, const char* text)
{
    if (type == MF_STATUS_FATAL)
        g_errors++;
    // A join reached an end that was never created or already gone: the
    // create/destroy ordering let it through.
    if (type != MF_STATUS_JSON_REPORT && text != nullptr && strstr(text, "does not exist") != nullptr) {
        fprintf(stderr, "%s\n", text);
        g_errors++;
    }
}
void data(mf_handle_t, mf_object_handle_t, const char*, const uint8_t*, uint32_t) {}

void add_surface(void* context, videosurface*)
{
    static_cast<ends*>(context)->surfaces++;  // on the producer's worker, with the consumer standing still or joined
}

// The record is zeroed before the end types are initialised, so the counters start at zero and
// every field that init leaves alone is zero too. The record is tied to the object's slot through
// o->state.
void e_create(mf_global_context* ctx, mf_object_t* o)
{
    ends* e = static_cast<ends*>(mf_malloc(ctx, sizeof(ends), "proof ends"));
    memset(static_cast<void*>(e), 0, sizeof(*e));
    audio_output_init(&e->audio_out);
    audio_input_init(&e->audio_in);
    video_output_init(&e->video_out, e, output_state);
    video_input_init(&e->video_in, e, add_surface, nullptr, nullptr);
    rtp_output_init(&e->rtp_out);
    rtp_input_init(&e->rtp_in);
    o->state = e;
}

// Each end is destroyed before the memory goes back; a destroy that meets a joined end is where
// the types stop the process.
void e_destroy(mf_global_context* ctx, mf_object_t* o)
{
    ends* e = static_cast<ends*>(o->state);
    audio_output_destroy(&e->audio_out);
    audio_input_destroy(&e->audio_in);
    video_output_destroy(&e->video_out);
    video_input_destroy(&e->video_in);
    rtp_output_destroy(&e->rtp_out);
    rtp_input_destroy(&e->rtp_in);
    mf_free(ctx, e);
}

bool e_data(mf_global_context*, mf_object_t* o, mf_data_block_t*)
{
    ends* e = static_cast<ends*>(o->state);
    e->data++;
    // Deliver downstream through whatever the output is joined to right now.
    video_output_add_surface(&e->video_out, nullptr);
    return true;
}

void e_run(mf_global_context*, mf_object_t* o)
{
    static_cast<ends*>(o->state)->runs++;
}

// Only index 0 exists on each object; any other index yields null, which join_text never asks for.
audio_output_t* g_audio_out(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->audio_out : nullptr;
}
audio_input_t* g_audio_in(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->audio_in : nullptr;
}
video_output_t* g_video_out(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->video_out : nullptr;
}
video_input_t* g_video_in(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->video_in : nullptr;
}
rtp_output* g_rtp_out(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->rtp_out : nullptr;
}
rtp_input* g_rtp_in(mf_global_context*, mf_object_t* o, uint16_t i)
{
    return i == 0 ? &static_cast<ends*>(o->state)->rtp_in : nullptr;
}

// Only producers have notify_on_run set, and each role gets just the getters for its own side, so
// a join can only go from a producer's output to a consumer's input.
mf_object_call_table_t make_table(const char* name, bool producer)
{
    mf_object_call_table_t t{};
    t.name = name;
    t.priority = 1;
    t.notify_on_run = producer ? 1 : 0;
    t.process_data = e_data;
    t.run = e_run;
    t.create = e_create;
    t.destroy = e_destroy;
    if (producer) {
        t.get_audio_output = g_audio_out;
        t.get_video_output = g_video_out;
        t.get_rtp_output = g_rtp_out;
    } else {
        t.get_audio_input = g_audio_in;
        t.get_video_input = g_video_in;
        t.get_rtp_input = g_rtp_in;
    }
    return t;
}

// Sent to object 0, that is as a global message for the instance rather than to one object.
void send(const std::string& text)
{
    mf_control(kHandle, 0, text.data(), uint32_t(text.size()), nullptr);
}

// Disconnects carry "speculative" because a controller's connect may have been refused or the end
// destroyed under it, so the disconnect can find nothing joined.
std::string join_text(bool connect, mf_object_handle_t p, mf_object_handle_t c)
{
    return std::string(connect ? "connect" : "disconnect") + "\nproducer_handle " + std::to_string(p) +
           "\nproducer_index 0\nconsumer_handle " + std::to_string(c) + "\nconsumer_index 0" +
           (connect ? "" : "\nspeculative");
}

// Polls every 5 ms and gives up once the deadline has passed; one more check runs after each
// sleep.
bool wait_for(bool (*pred)(), int seconds)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// A missing object counts as not drained, so all_drained waits through a re-create. Both every
// queue's length and the running and synchronizing flags must be clear, since a synchronize can
// still be pending with empty queues.
bool queues_empty(mf_object_handle_t h)
{
    mf_object_t* o = mf_find_object(mf_get_global_context(kHandle), h);
    if (o == nullptr)
        return false;
    bool empty = true;
    for (mf_message_queue_t& q : o->queues) {
        zq_lock(&q.lock);
        empty = empty && q.messages.getLength() == 0;
        zq_unlock(&q.lock);
    }
    zq_lock(&o->lock);
    empty = empty && !o->status_running && !o->status_synchronizing;
    zq_unlock(&o->lock);
    return empty;
}

bool all_drained()
{
    for (mf_object_handle_t h : {kProducers[0], kProducers[1], kConsumers[0], kConsumers[1]})
        if (!queues_empty(h))
            return false;
    return true;
}

// The handle must also match, because the slot found may still hold, or already hold, another
// object.
bool created(mf_object_handle_t h)
{
    mf_object_t* o = mf_find_object(mf_get_global_context(kHandle), h);
    if (o == nullptr)
        return false;
    zq_lock(&o->lock);
    const bool yes = o->status_created && o->handle == h;
    zq_unlock(&o->lock);
    return yes;
}

// After a destroy message: true when it was carried out, not refused.
bool destroy_taken(mf_object_handle_t h)
{
    // A missing slot means the destroy already went through; a handle other than h means the slot
    // has moved on to another object.
    mf_object_t* o = mf_find_object(mf_get_global_context(kHandle), h);
    if (o == nullptr)
        return true;
    zq_lock(&o->lock);
    const bool yes = o->status_destroy_submitted || o->handle != h;
    zq_unlock(&o->lock);
    return yes;
}

bool all_created()
{
    for (mf_object_handle_t h : {kProducers[0], kProducers[1], kConsumers[0], kConsumers[1]}) {
        mf_object_t* o = mf_find_object(mf_get_global_context(kHandle), h);
        if (o == nullptr)
            return false;
        zq_lock(&o->lock);
        const bool created = o->status_created;
        zq_unlock(&o->lock);
        if (!created)
            return false;
    }
    return true;
}

} // namespace

// One optional argument gives the rounds per controller, 200 when absent; atoi turns a non-number
// into 0.
int main(int argc, char** argv)
{
    const int rounds = argc > 1 ? atoi(argv[1]) : 200;
    zq_native_environment_initialise();
    MemoryAllocatorProvider::initialise();
    MemoryAllocator* allocator = MemoryAllocatorProviderBasic::Create(16);
    zq_environment_initialise_multithreading(allocator, true);
    // Static, so the tables outlive every object that was registered with them.
    static const mf_object_call_table_t producer = make_table("proof_producer", true);
    static const mf_object_call_table_t consumer = make_table("proof_consumer", false);
    mf_load();
    mf_register_object(&producer);
    mf_register_object(&consumer);
    mf_pipe_manager_init();
    mf_init(allocator, status, data, "control proof", kHandle, "set_affinity=0", nullptr);

    for (mf_object_handle_t h : kProducers)
        send("create proof_producer\nhandle " + std::to_string(h));
    for (mf_object_handle_t h : kConsumers)
        send("create proof_consumer\nhandle " + std::to_string(h));
    if (!wait_for(all_created, 60)) {
        fprintf(stderr, "objects were not created\n");
        return 1;
    }

    std::atomic<bool> stop{false};
    // Controller which always uses consumer which but alternates producers with i, so in each
    // round the two controllers may reach the same producer and contend for its output.
    auto controller = [&](int which) {
        for (int i = 0; i < rounds; ++i) {
            const mf_object_handle_t p = kProducers[(i + which) % 2];
            const mf_object_handle_t c = kConsumers[which];
            send(join_text(true, p, c));
            send(join_text(false, p, c));
            // Paced, so that the destroyer's turns fall between and inside the operations.
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    };
    // Keeps data flowing to both producers, so e_data pushes surfaces across joins while they are
    // made, undone and destroyed.
    auto feeder = [&] {
        const uint8_t bytes[16] = {};
        while (!stop.load()) {
            for (mf_object_handle_t p : kProducers)
                mf_data(kHandle, p, bytes, sizeof(bytes), false);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    };
    std::atomic<bool> controllers_done{false};
    std::atomic<int> destroyed{0};
    // Only the second consumer and the second producer are cycled, so the first pair stays alive
    // throughout. A refused destroy skips straight to the next handle; otherwise the thread waits
    // for the slot to empty, creates the object again and waits for it. The single 60 s deadline
    // bounds these waits, so the thread cannot hang but may go on before a step is done.
    auto destroyer = [&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!controllers_done.load()) {
            for (mf_object_handle_t h : {kConsumers[1], kProducers[1]}) {
                send("destroy\nhandle " + std::to_string(h));
                if (!destroy_taken(h))
                    continue;
                while (mf_find_object(mf_get_global_context(kHandle), h) != nullptr &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                send(std::string(h == kConsumers[1] ? "create proof_consumer" : "create proof_producer") +
                     "\nhandle " + std::to_string(h));
                while (!created(h) && std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                destroyed++;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    };
    std::thread feed(feeder);
    std::thread d(destroyer);
    std::thread a(controller, 0);
    std::thread b(controller, 1);
    // The controllers finish first; only then is the destroyer told to stop, and the feeder is
    // stopped last, so data keeps flowing for as long as ends are being joined or destroyed.
    a.join();
    b.join();
    controllers_done.store(true);
    d.join();
    stop.store(true);
    feed.join();
    // The destroyer may have stopped partway, so the objects are waited for again before their
    // state is read.
    if (!wait_for(all_created, 60)) {
        fprintf(stderr, "objects were not created again\n");
        return 1;
    }
    if (!wait_for(all_drained, 120)) {
        fprintf(stderr, "synchronisation stalled\n");
        return 1;
    }
    mf_global_context* ctx = mf_get_global_context(kHandle);
    // Only after every queue has drained can the ends be read from this thread without racing the
    // workers; every connect was paired with a disconnect, so no producer may keep an output join
    // or a notify.
    for (mf_object_handle_t p : kProducers) {
        mf_object_t* o = mf_find_object(ctx, p);
        ends* e = static_cast<ends*>(o->state);
        if (o->notify != nullptr || e->audio_out.connected_to != nullptr || e->video_out.connected_to != nullptr ||
            e->rtp_out.connected_to != nullptr) {
            fprintf(stderr, "producer %llu still joined\n", static_cast<unsigned long long>(p));
            return 1;
        }
    }
    // Every object is destroyed, so the destroy path is also checked against ends that are no
    // longer joined.
    for (mf_object_handle_t h : {kProducers[0], kProducers[1], kConsumers[0], kConsumers[1]})
        send("destroy\nhandle " + std::to_string(h));
    if (!wait_for([] {
            for (mf_object_handle_t h : {kProducers[0], kProducers[1], kConsumers[0], kConsumers[1]})
                if (mf_find_object(mf_get_global_context(kHandle), h) != nullptr)
                    return false;
            return true;
        },
                  60)) {
        fprintf(stderr, "objects were not destroyed\n");
        return 1;
    }
    // Refused joins (the output busy with the other controller's consumer) are
    // allowed; most must have happened.
    if (g_joins.load() < rounds) {
        fprintf(stderr, "only %d joins\n", g_joins.load());
        return 1;
    }
    printf("control proof: %d rounds per controller, %d joins, %d destroyed under them, no stall\n", rounds,
           g_joins.load(), destroyed.load());
    // A run that got this far still fails when a fatal status or a "does not exist" text was seen.
    return g_errors.load() == 0 ? 0 : 1;
}
