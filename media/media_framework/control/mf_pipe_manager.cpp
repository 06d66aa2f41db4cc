// The pipe manager's shadow model: hosts, cross-host outputs and the pipe
// objects that carry them, with the control texts that keep the pipe
// objects in step. Every shadow record carries a liveness marker.
#include "media/media_framework/control/mf_pipe_manager.h"

#include <cstdarg>
#include <cstring>
#include <new>
#include <vector>

#include "common/memory_allocator/memory_allocator.h"
#include "common/text_utils/zq_printf.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "media/media_common/include/media_marker.h"
#include "media/media_framework/control/mf_pipe_manager_internal.h"
#include "media/mf_remote/mf_remote_control.h"

// Off by default; log_error reads it after every logged error, so setting it makes each error path
// below fatal instead of only counted in the stats.
bool mf_pipe_manager_assert_on_error = false;

namespace {

// Size of the stack buffer that each log line and each control text is formatted into.
constexpr uint32_t kTextSize = 256;

// Allocates a record from the manager's allocator and stops fatally if that fails. It zeroes the
// block, so every link starts null and every flag false (not connected, unfiltered, no pipe object
// created), then marks the record live.
template <typename T>
T* new_record(mf_pipe_manager_t* m, const char* name)
{
    void* block = m->allocator->allocateDynamic(uint32_t(sizeof(T)), name);
    ZQ_FATAL_ASSERT(block != nullptr);
    memset(block, 0, sizeof(T));
    T* r = static_cast<T*>(block);
    media_marker_init(&r->marker);
    return r;
}

// Destroys the liveness marker before the block goes back to the allocator; callers unlink the
// record from its list first.
template <typename T>
void free_record(mf_pipe_manager_t* m, T* r, const char* name)
{
    media_marker_destroy(&r->marker, name);
    m->allocator->releaseDynamic(r);
}

// Unlinks r from the list at head; it must be there.
template <typename T>
void unlink(T** head, T* r)
{
    // Walking the address of each link, rather than each record, lets a head record and an inner
    // record be removed by the same assignment.
    for (T** link = head; *link != nullptr; link = &(*link)->next) {
        if (*link == r) {
            *link = r->next;
            return;
        }
    }
    // Reaching the end means r was on no list of this head, which breaks the shadow's structure,
    // so it is fatal.
    ZQ_FATAL_ASSERT(!"record on its list");
}

// Formats the message, prints it only when logging is on, then returns normally unless
// mf_pipe_manager_assert_on_error is set. Callers then bump their own error counter and carry on.
void log_error(mf_pipe_manager_t* m, const char* fmt, ...)
{
    char text[kTextSize];
    va_list arguments;
    va_start(arguments, fmt);
    zq_vsprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    if (m->logging)
        zq_printf("mf_pipe_manager: %s\n", text);
    ZQ_FATAL_ASSERT(!mf_pipe_manager_assert_on_error);
}

// Formats a control text and hands it to the remote layer with the length zq_vsprintf returned and
// no payload. Object 0 addresses the host itself (create, connect, destroy); a non-zero object
// addresses one object, such as a producer for output_pane or a pipe_source, by its pipe_id, for
// add_dest.
void send(mf_handle_t host, mf_object_handle_t object, const char* fmt, ...)
{
    char text[kTextSize];
    va_list arguments;
    va_start(arguments, fmt);
    const uint32_t n = zq_vsprintf(text, sizeof(text), fmt, arguments);
    va_end(arguments);
    mf_remote_control_internal(host, object, text, n, nullptr, 0);
}

// Connect and disconnect carry the same four fields. In the consumer's host the producer is the
// pipe_sink, by pipe_id. In the producer's host the consumer is the pipe_source, by pipe_id, at
// input 0.
void send_connect_text(mf_handle_t host, bool connect, uint64_t producer, uint16_t producer_index, uint64_t consumer,
                       uint16_t consumer_index)
{
    send(host, 0, "%s\nproducer_handle %L64u\nproducer_index %L16u\nconsumer_handle %L64u\nconsumer_index %L16u\n",
         connect ? "connect" : "disconnect", producer, producer_index, consumer, consumer_index);
}

// Linear search over the registered hosts; each record visited has its marker checked, so a freed
// or corrupt record is caught here.
mf_host_shadow_t* find_host(mf_pipe_manager_t* m, mf_handle_t host)
{
    for (mf_host_shadow_t* h = m->hosts; h != nullptr; h = h->next) {
        media_marker_check(&h->marker, "host shadow");
        if (h->host == host)
            return h;
    }
    return nullptr;
}

mf_source_shadow_t* find_source(mf_host_shadow_t* h, uint64_t object)
{
    for (mf_source_shadow_t* s = h->sources; s != nullptr; s = s->next) {
        media_marker_check(&s->marker, "source shadow");
        // Within one host a source shadow is keyed by the producer object alone; its outputs hang
        // below it by index.
        if (s->producer_object == object)
            return s;
    }
    return nullptr;
}

mf_connection_info_t* find_info(mf_source_shadow_t* s, uint16_t index)
{
    for (mf_connection_info_t* i = s->connections; i != nullptr; i = i->next) {
        media_marker_check(&i->marker, "connection info");
        if (i->producer_index == index)
            return i;
    }
    return nullptr;
}

// Two unfiltered filters are equal whatever their uid and flags hold, so {false, uid 5} matches
// {false, uid 0}. All unfiltered outputs of a producer therefore share one filtered source and one
// pipe.
bool filters_equal(const mf_output_filter_t& a, const mf_output_filter_t& b)
{
    if (!a.filtered && !b.filtered)
        return true;
    return a.filtered && b.filtered && a.uid == b.uid && a.flags == b.flags;
}

mf_filtered_source_shadow_t* find_filtered(mf_source_shadow_t* s, const mf_output_filter_t& filter)
{
    for (mf_filtered_source_shadow_t* f = s->filtered_sources; f != nullptr; f = f->next) {
        media_marker_check(&f->marker, "filtered source");
        if (filters_equal(f->filter, filter))
            return f;
    }
    return nullptr;
}

mf_source_connection_t* find_source_connection(mf_filtered_source_shadow_t* f, mf_handle_t host)
{
    for (mf_source_connection_t* c = f->connections; c != nullptr; c = c->next) {
        media_marker_check(&c->marker, "source connection");
        if (c->consumer_host == host)
            return c;
    }
    return nullptr;
}

// Takes a list head so the same search serves both a host's active sinks and its sleeping sinks.
mf_sink_shadow_t* find_sink_in(mf_sink_shadow_t* list, uint64_t pipe_id)
{
    for (mf_sink_shadow_t* s = list; s != nullptr; s = s->next) {
        media_marker_check(&s->marker, "sink shadow");
        if (s->pipe_id == pipe_id)
            return s;
    }
    return nullptr;
}

mf_sink_connection_t* find_sink_connection(mf_sink_shadow_t* s, uint64_t object, uint16_t index)
{
    for (mf_sink_connection_t* c = s->connections; c != nullptr; c = c->next) {
        media_marker_check(&c->marker, "sink connection");
        // A sink connection is one consumer input: object and index must both match.
        if (c->consumer_object == object && c->consumer_index == index)
            return c;
    }
    return nullptr;
}

// Find-or-create. A new source goes to the head of the host's list and is counted in
// stats.sources.
mf_source_shadow_t* get_source(mf_pipe_manager_t* m, mf_host_shadow_t* h, uint64_t object)
{
    if (mf_source_shadow_t* s = find_source(h, object))
        return s;
    mf_source_shadow_t* s = new_record<mf_source_shadow_t>(m, "pipe manager source");
    s->producer_object = object;
    s->next = h->sources;
    h->sources = s;
    m->stats.sources++;
    return s;
}

// Find-or-create by producer index. A new record is zeroed, so it starts disconnected and
// unfiltered, and it copies the producer's host and object for later lookups.
mf_connection_info_t* get_info(mf_pipe_manager_t* m, mf_source_shadow_t* s, mf_handle_t host, uint16_t index)
{
    if (mf_connection_info_t* i = find_info(s, index))
        return i;
    mf_connection_info_t* i = new_record<mf_connection_info_t>(m, "pipe manager output");
    i->producer_host = host;
    i->producer_object = s->producer_object;
    i->producer_index = index;
    i->next = s->connections;
    s->connections = i;
    m->stats.outputsTracked++;
    return i;
}

// Find-or-create by filter. A new filtered source gets a fresh pipe_id and the highest free pipe
// index. For example, with 0xffff and 0xfffe taken, it picks 0xfffd and raises
// maxFilteredSourceOutputs to 0x10000 - 0xfffd = 3.
mf_filtered_source_shadow_t* get_filtered(mf_pipe_manager_t* m, mf_source_shadow_t* s, const mf_output_filter_t& f)
{
    if (mf_filtered_source_shadow_t* existing = find_filtered(s, f))
        return existing;
    // The highest pipe index from 0xffff down that no other filtered source of this producer uses.
    uint32_t index = 0xffff;
    for (;;) {
        bool used = false;
        for (mf_filtered_source_shadow_t* o = s->filtered_sources; o != nullptr && !used; o = o->next)
            used = o->pipe_index == index;
        if (!used)
            break;
        --index;
        // Indices run from 0xffff down to 0x8000, so a producer can have at most 0x8000 filtered
        // sources before this assertion fires.
        ZQ_FATAL_ASSERT(index >= 0x8000);
    }
    mf_filtered_source_shadow_t* r = new_record<mf_filtered_source_shadow_t>(m, "pipe manager filtered source");
    // pipe_id comes from the manager-wide counter. It names both the pipe_source in the producer's
    // host and the pipe_sink in each consumer's host.
    r->pipe_id = m->next_pipe_id++;
    r->pipe_index = uint16_t(index);
    r->filter = f;
    r->next = s->filtered_sources;
    s->filtered_sources = r;
    m->stats.filteredSources++;
    if (0x10000u - index > m->stats.maxFilteredSourceOutputs)
        m->stats.maxFilteredSourceOutputs = 0x10000u - index;
    return r;
}

// One source connection per consumer host per filtered source; several inputs on the same host
// share it through that host's sink.
mf_source_connection_t* get_source_connection(mf_pipe_manager_t* m, mf_filtered_source_shadow_t* f, mf_handle_t host)
{
    if (mf_source_connection_t* c = find_source_connection(f, host))
        return c;
    mf_source_connection_t* c = new_record<mf_source_connection_t>(m, "pipe manager source connection");
    c->consumer_host = host;
    c->next = f->connections;
    f->connections = c;
    m->stats.sourceConnections++;
    return c;
}

// Three cases. An active sink is returned as is. A sleeping sink moves back to the active list,
// and since its pipe_sink object was never destroyed, pipe_sink_created stays true and no create
// is sent. Otherwise a new sink is made.
mf_sink_shadow_t* get_sink(mf_pipe_manager_t* m, mf_host_shadow_t* h, uint64_t pipe_id)
{
    if (mf_sink_shadow_t* s = find_sink_in(h->sinks, pipe_id))
        return s;
    if (mf_sink_shadow_t* s = find_sink_in(h->sleeping_sinks, pipe_id)) {
        unlink(&h->sleeping_sinks, s);
        s->next = h->sinks;
        h->sinks = s;
        // Only sleepingSinks drops: a sleeping sink stays counted in stats.sinks and
        // pipeSinkObjects, so reviving it changes neither.
        m->stats.sleepingSinks--;
        return s;
    }
    mf_sink_shadow_t* s = new_record<mf_sink_shadow_t>(m, "pipe manager sink");
    s->pipe_id = pipe_id;
    s->next = h->sinks;
    h->sinks = s;
    m->stats.sinks++;
    return s;
}

mf_sink_connection_t* get_sink_connection(mf_pipe_manager_t* m, mf_sink_shadow_t* s, uint64_t object, uint16_t index)
{
    if (mf_sink_connection_t* c = find_sink_connection(s, object, index))
        return c;
    mf_sink_connection_t* c = new_record<mf_sink_connection_t>(m, "pipe manager sink connection");
    c->consumer_object = object;
    c->consumer_index = index;
    c->next = s->connections;
    s->connections = c;
    m->stats.sinkConnections++;
    return c;
}

// Searches every output of every host for a connected one that feeds this consumer input. Its cost
// grows with the number of tracked outputs.
const mf_connection_info_t* find_feeder(mf_pipe_manager_t* m, mf_handle_t consumer_host, uint64_t consumer,
                                        uint16_t consumer_index)
{
    for (mf_host_shadow_t* h = m->hosts; h != nullptr; h = h->next)
        for (mf_source_shadow_t* s = h->sources; s != nullptr; s = s->next)
            for (mf_connection_info_t* i = s->connections; i != nullptr; i = i->next)
                if (i->connected && i->consumer_host == consumer_host && i->consumer_object == consumer &&
                    i->consumer_index == consumer_index)
                    return i;
    return nullptr;
}

// Flag bits 1, 2, 4 and 8 become the centre, left, right and content words. With flags 5, centre
// and right are "yes" and the others "no". An unfiltered source sends only the index.
void send_output_pane(mf_handle_t host, uint64_t producer, const mf_filtered_source_shadow_t* f)
{
    const mf_output_filter_t& x = f->filter;
    if (x.filtered)
        send(host, producer, "output_pane\nproducer_index %u\nuid %u\ncentre %s\nleft %s\nright %s\ncontent %s",
             unsigned(f->pipe_index), x.uid, (x.flags & 1) ? "yes" : "no", (x.flags & 2) ? "yes" : "no",
             (x.flags & 4) ? "yes" : "no", (x.flags & 8) ? "yes" : "no");
    else
        send(host, producer, "output_pane\nproducer_index %u", unsigned(f->pipe_index));
}

// An output with a filter set is kept while disconnected, so the filter survives until
// set_output_filter clears it or the object is destroyed.
void destroy_info_if_idle(mf_pipe_manager_t* m, mf_source_shadow_t* s, mf_connection_info_t* i)
{
    if (i->connected || i->filter.filtered)
        return;
    unlink(&s->connections, i);
    free_record(m, i, "connection info");
    m->stats.outputsTracked--;
}

// A source is freed only when it has neither filtered sources nor tracked outputs.
void destroy_source_if_idle(mf_pipe_manager_t* m, mf_host_shadow_t* h, mf_source_shadow_t* s)
{
    if (s->filtered_sources != nullptr || s->connections != nullptr)
        return;
    unlink(&h->sources, s);
    free_record(m, s, "source shadow");
    m->stats.sources--;
}

// Sends destroy for the pipe_sink to its host and frees the sink. stats.sinks and pipeSinkObjects
// fall here too, because sleeping did not lower them.
void destroy_sleeping_sink(mf_pipe_manager_t* m, mf_host_shadow_t* h, mf_sink_shadow_t* s)
{
    send(h->host, 0, "destroy\nhandle %L64u", s->pipe_id);
    unlink(&h->sleeping_sinks, s);
    free_record(m, s, "sink shadow");
    m->stats.sleepingSinks--;
    m->stats.sinks--;
    m->stats.pipeSinkObjects--;
}

} // namespace

// Order matters. First the host lookups, then any clash is cleared: an already connected output,
// then an already fed input. Then the shadow chain is built from output to filtered source, source
// connection, sink and sink connection. Last, only the control texts whose flags are still false
// are sent, so a second consumer on an existing pipe gets only what it lacks.
void mf_pipe_manager_connect(mf_pipe_manager_t* m, mf_handle_t producer_host, mf_object_handle_t producer,
                             uint16_t producer_index, mf_handle_t consumer_host, mf_object_handle_t consumer,
                             uint16_t consumer_index)
{
    media_marker_check(&m->marker, "pipe manager");
    mf_host_shadow_t* ph = find_host(m, producer_host);
    mf_host_shadow_t* ch = find_host(m, consumer_host);
    if (ph == nullptr || ch == nullptr) {
        log_error(m, "connect: unable to find host (%L64x/%p %L64x/%p)", producer_host, static_cast<void*>(ph),
                  consumer_host, static_cast<void*>(ch));
        m->stats.noHost++;
        return;
    }
    // The output already feeds something: log it and disconnect the old consumer before making the
    // new connection.
    if (mf_source_shadow_t* s = find_source(ph, producer)) {
        mf_connection_info_t* i = find_info(s, producer_index);
        if (i != nullptr && i->connected) {
            log_error(m, "connect: already connected %L64x:%L64x:%d->%L64x:%L64x:%d, was->%L64x:%L64x:%d",
                      producer_host, producer, int(producer_index), consumer_host, consumer, int(consumer_index),
                      i->consumer_host, i->consumer_object, int(i->consumer_index));
            m->stats.connectAlreadyConnected++;
            mf_pipe_manager_disconnect(m, producer_host, producer, producer_index, i->consumer_host,
                                       i->consumer_object, i->consumer_index);
        }
    }
    // One input is fed by one output too: a pipe sink shares one record per
    // consumer input, so a second feeder would leave the first one's record dangling.
    if (const mf_connection_info_t* feeder = find_feeder(m, consumer_host, consumer, consumer_index)) {
        // A copy, because the disconnect below frees the record feeder points to.
        const mf_connection_info_t old = *feeder;
        log_error(m, "connect: consumer already connected %L64x:%L64x:%d->%L64x:%L64x:%d, was<-%L64x:%L64x:%d",
                  producer_host, producer, int(producer_index), consumer_host, consumer, int(consumer_index),
                  old.producer_host, old.producer_object, int(old.producer_index));
        m->stats.connectAlreadyConnected++;
        mf_pipe_manager_disconnect(m, old.producer_host, old.producer_object, old.producer_index, consumer_host,
                                   consumer, consumer_index);
    }
    mf_source_shadow_t* source = get_source(m, ph, producer);
    mf_connection_info_t* info = get_info(m, source, producer_host, producer_index);
    // Both clashing connections were just removed, so a still-connected output here means the
    // shadow is inconsistent.
    ZQ_FATAL_ASSERT(!info->connected);
    // The output's current filter picks the filtered source, so outputs with equal filters share
    // one pipe_source and one pipe index.
    mf_filtered_source_shadow_t* filtered = get_filtered(m, source, info->filter);
    mf_source_connection_t* source_connection = get_source_connection(m, filtered, consumer_host);
    mf_sink_shadow_t* sink = get_sink(m, ch, filtered->pipe_id);
    mf_sink_connection_t* sink_connection = get_sink_connection(m, sink, consumer, consumer_index);
    ZQ_FATAL_ASSERT(sink_connection && sink && source_connection && filtered);
    // Consumer side first: create the pipe_sink once per sink, then connect it to the consumer
    // input once per sink connection.
    if (!sink->pipe_sink_created) {
        send(consumer_host, 0, "create pipe_sink\nhandle %L64u", filtered->pipe_id);
        sink->pipe_sink_created = true;
        m->stats.pipeSinkObjects++;
    }
    if (!sink_connection->connected) {
        send_connect_text(consumer_host, true, filtered->pipe_id, producer_index, consumer, consumer_index);
        sink_connection->connected = true;
    }
    // Producer side: the pipe_source is created once per filtered source, and its output pane is
    // set up right after creation.
    if (!filtered->pipe_source_created) {
        send(producer_host, 0, "create pipe_source\nhandle %L64u", filtered->pipe_id);
        send_output_pane(producer_host, producer, filtered);
        filtered->pipe_source_created = true;
        m->stats.pipeSourceObjects++;
    }
    if (!filtered->producer_connected) {
        // The producer output that is connected is the filtered source's pipe index, not
        // producer_index; the pipe_source takes it on input 0.
        send_connect_text(producer_host, true, producer, filtered->pipe_index, filtered->pipe_id, 0);
        filtered->producer_connected = true;
    }
    if (!sink->destination_added) {
        // Addressed to the pipe_source object by pipe_id, naming the consumer host as a
        // destination; sent once per sink.
        send(producer_host, filtered->pipe_id, "add_dest\nmf_handle %L64u\n", consumer_host);
        sink->destination_added = true;
        m->stats.pipeConnections++;
    }
    // The output is marked connected only after every text has gone out, so a later disconnect can
    // trust it.
    info->connected = true;
    info->consumer_host = consumer_host;
    info->consumer_object = consumer;
    info->consumer_index = consumer_index;
    m->stats.connectionsAdded++;
    if (info->filter.filtered)
        m->stats.filteredConnectionsAdded++;
}

// Undoes connect from the consumer input outward. The sink connection always goes. The sink goes
// to sleep, and its host's source connection is dropped, when it has no inputs left. The pipe is
// torn down when no consumer host remains. Idle outputs and sources are freed last.
void mf_pipe_manager_disconnect(mf_pipe_manager_t* m, mf_handle_t producer_host, mf_object_handle_t producer,
                                uint16_t producer_index, mf_handle_t consumer_host, mf_object_handle_t consumer,
                                uint16_t consumer_index)
{
    media_marker_check(&m->marker, "pipe manager");
    mf_host_shadow_t* ph = find_host(m, producer_host);
    mf_host_shadow_t* ch = find_host(m, consumer_host);
    if (ph == nullptr || ch == nullptr) {
        log_error(m, "disconnect: unable to find host (%L64x/%p %L64x/%p)", producer_host, static_cast<void*>(ph),
                  consumer_host, static_cast<void*>(ch));
        m->stats.noHost++;
        return;
    }
    mf_source_shadow_t* source = find_source(ph, producer);
    mf_connection_info_t* info = source != nullptr ? find_info(source, producer_index) : nullptr;
    // Either no shadow exists for this output or it is not connected. Nothing changes; only the
    // counter rises.
    if (info == nullptr || !info->connected) {
        // Nothing is recorded for this output: "was" names no consumer.
        log_error(m, "disconnect: not connected %L64x:%L64x:%d->%L64x:%L64x:%d, was->%L64x:%L64x:%d", producer_host,
                  producer, int(producer_index), consumer_host, consumer, int(consumer_index), uint64_t(0),
                  uint64_t(0), 0);
        m->stats.disconnectNotConnected++;
        return;
    }
    // Connected, but to another input: refused, and the existing connection is left as it is.
    if (info->consumer_host != consumer_host || info->consumer_object != consumer ||
        info->consumer_index != consumer_index) {
        log_error(m, "disconnect: mismatch connected %L64x:%L64x:%d->%L64x:%L64x:%d, was->%L64x:%L64x:%d",
                  producer_host, producer, int(producer_index), consumer_host, consumer, int(consumer_index),
                  info->consumer_host, info->consumer_object, int(info->consumer_index));
        m->stats.disconnectMismatch++;
        return;
    }
    mf_filtered_source_shadow_t* filtered = find_filtered(source, info->filter);
    mf_source_connection_t* source_connection =
        filtered != nullptr ? find_source_connection(filtered, consumer_host) : nullptr;
    mf_sink_shadow_t* sink = filtered != nullptr ? find_sink_in(ch->sinks, filtered->pipe_id) : nullptr;
    mf_sink_connection_t* sink_connection =
        sink != nullptr ? find_sink_connection(sink, consumer, consumer_index) : nullptr;
    // A connected output must have its full chain; a missing link is fatal.
    ZQ_FATAL_ASSERT(filtered && source_connection && sink && sink_connection);
    m->stats.connectionsRemoved++;
    if (info->filter.filtered)
        m->stats.filteredConnectionsRemoved++;
    info->connected = false;
    if (sink_connection->connected)
        send_connect_text(consumer_host, false, filtered->pipe_id, producer_index, consumer, consumer_index);
    // The sink connection is always freed, even when its connected flag was never set and no
    // disconnect text was sent.
    unlink(&sink->connections, sink_connection);
    free_record(m, sink_connection, "sink connection");
    m->stats.sinkConnections--;
    // This sink's last input has gone: the destination is removed from the pipe_source. The sink
    // goes to sleep, keeping its pipe_sink object, so a later connect from the same pipe can
    // revive it without a create.
    if (sink->connections == nullptr) {
        if (sink->destination_added) {
            send(producer_host, filtered->pipe_id, "remove_dest\nmf_handle %L64u\n", consumer_host);
            sink->destination_added = false;
            m->stats.pipeConnections--;
        }
        unlink(&ch->sinks, sink);
        sink->next = ch->sleeping_sinks;
        ch->sleeping_sinks = sink;
        m->stats.sleepingSinks++;
        // The source connection goes only with the consumer host's last input, since it stands for
        // the whole host.
        unlink(&filtered->connections, source_connection);
        free_record(m, source_connection, "source connection");
        m->stats.sourceConnections--;
    }
    // No consumer host is left on this pipe. Every host's sleeping sink for the pipe_id is
    // destroyed, then the producer is disconnected, its pane is reset and the pipe_source is
    // destroyed.
    if (filtered->connections == nullptr) {
        for (mf_host_shadow_t* h = m->hosts; h != nullptr; h = h->next) {
            while (mf_sink_shadow_t* sleeping = find_sink_in(h->sleeping_sinks, filtered->pipe_id))
                destroy_sleeping_sink(m, h, sleeping);
        }
        if (filtered->producer_connected) {
            send_connect_text(producer_host, false, producer, filtered->pipe_index, filtered->pipe_id, 0);
            filtered->producer_connected = false;
        }
        if (filtered->pipe_source_created) {
            if (filtered->filter.filtered)
                send(producer_host, producer, "output_pane\nproducer_index %u", unsigned(filtered->pipe_index));
            send(producer_host, 0, "destroy\nhandle %L64u", filtered->pipe_id);
            m->stats.pipeSourceObjects--;
        }
        unlink(&source->filtered_sources, filtered);
        free_record(m, filtered, "filtered source");
        m->stats.filteredSources--;
    }
    // Freeing is bottom-up: the output (unless it still has a filter), then the source if that
    // left it empty.
    destroy_info_if_idle(m, source, info);
    destroy_source_if_idle(m, ph, source);
}

// A connected output is disconnected first, its filter is changed, then it is reconnected. The
// reconnect chooses the filtered source matching the new filter, which can mean a different pipe.
void mf_pipe_manager_set_output_filter(mf_pipe_manager_t* m, mf_handle_t host, mf_object_handle_t producer,
                                       uint16_t producer_index, bool filtered, uint32_t uid, uint8_t flags)
{
    media_marker_check(&m->marker, "pipe manager");
    mf_host_shadow_t* h = find_host(m, host);
    if (h == nullptr) {
        log_error(m, "set output filter: unable to find host (%L64x/%p)", host, static_cast<void*>(h));
        m->stats.noHost++;
        return;
    }
    bool reconnect = false;
    mf_handle_t consumer_host = 0;
    uint64_t consumer = 0;
    uint16_t consumer_index = 0;
    if (mf_source_shadow_t* s = find_source(h, producer)) {
        mf_connection_info_t* i = find_info(s, producer_index);
        if (i != nullptr && i->connected) {
            log_error(m, "set output filter: connected %L64x:%L64x:%d->%L64x:%L64x:%d", host, producer,
                      int(producer_index), i->consumer_host, i->consumer_object, int(i->consumer_index));
            m->stats.setOutputFilterWhenConnected++;
            reconnect = true;
            consumer_host = i->consumer_host;
            consumer = i->consumer_object;
            consumer_index = i->consumer_index;
            mf_pipe_manager_disconnect(m, host, producer, producer_index, consumer_host, consumer, consumer_index);
        }
    }
    // These may create records just to clear a filter; in that case the idle checks below free
    // them again.
    mf_source_shadow_t* source = get_source(m, h, producer);
    mf_connection_info_t* info = get_info(m, source, host, producer_index);
    ZQ_FATAL_ASSERT(source && info && !info->connected);
    if (filtered) {
        info->filter.filtered = true;
        info->filter.uid = uid;
        info->filter.flags = flags;
    } else {
        // Zeroes the whole filter so it matches any other unfiltered filter in filters_equal.
        info->filter = mf_output_filter_t{};
        destroy_info_if_idle(m, source, info);
        destroy_source_if_idle(m, h, source);
    }
    if (reconnect)
        mf_pipe_manager_connect(m, host, producer, producer_index, consumer_host, consumer, consumer_index);
}

// Every output of the object is dropped: connected ones through disconnect, others freed directly.
// The source shadow goes with them. An object with no source shadow needs nothing.
void mf_pipe_manager_destroy_object(mf_pipe_manager_t* m, mf_handle_t host, mf_object_handle_t object)
{
    media_marker_check(&m->marker, "pipe manager");
    mf_host_shadow_t* h = find_host(m, host);
    if (h == nullptr) {
        log_error(m, "destroy object: unable to find host (%L64x/%p)", host, static_cast<void*>(h));
        m->stats.noHost++;
        return;
    }
    mf_source_shadow_t* s = find_source(h, object);
    if (s == nullptr)
        return;
    // A fatal guard against a list that never empties: each pass removes one output or returns.
    for (int count = 0;; ++count) {
        ZQ_FATAL_ASSERT(count < 10000);
        mf_connection_info_t* i = s->connections;
        if (i == nullptr) {
            // Filtered sources go with their last connection, so none is left here.
            ZQ_FATAL_ASSERT(s->filtered_sources == nullptr);
            unlink(&h->sources, s);
            free_record(m, s, "source shadow");
            m->stats.sources--;
            return;
        }
        if (i->connected) {
            log_error(m, "destroy object: connected %L64x:%L64x:%d->%L64x:%L64x:%d", host, object,
                      int(i->producer_index), i->consumer_host, i->consumer_object, int(i->consumer_index));
            m->stats.destroyWhenConnected++;
            // A copy, because disconnect may free i before its fields are read.
            const mf_connection_info_t copy = *i;
            mf_pipe_manager_disconnect(m, host, object, copy.producer_index, copy.consumer_host, copy.consumer_object,
                                       copy.consumer_index);
            // The disconnect frees the shadows it leaves idle.
            s = find_source(h, object);
            if (s == nullptr)
                return;
        } else {
            unlink(&s->connections, i);
            free_record(m, i, "connection info");
            m->stats.outputsTracked--;
        }
    }
}

// Takes the manager's mutex itself and releases it on both returns; a null manager means the
// process default. Connections are removed while the host is still registered, then its objects
// and sleeping sinks, and finally the host record.
void mf_pipe_manager_deregister_host(mf_handle_t host, mf_pipe_manager_t* manager)
{
    mf_pipe_manager_t* m = manager != nullptr ? manager : mf_pipe_manager_default();
    media_marker_check(&m->marker, "pipe manager");
    zq_native_mutex_lock(m->mutex);
    if (m->logging)
        zq_printf("mf_pipe_manager: deregister host %L64x\n", host);
    mf_host_shadow_t* departing = nullptr;
    for (mf_host_shadow_t* h = m->hosts; h != nullptr && departing == nullptr; h = h->next)
        if (h->host == host)
            departing = h;
    if (departing == nullptr) {
        if (m->logging)
            zq_printf("mf_pipe_manager: deregister not registered (%L64x)\n", host);
        m->stats.deregisterNotRegistered++;
        zq_native_mutex_unlock(m->mutex);
        return;
    }
    // Connections are copied out first, because each disconnect frees and unlinks records on the
    // lists being walked.
    std::vector<mf_connection_info_t> connected;
    bool as_producer = false;
    bool as_consumer = false;
    for (mf_host_shadow_t* h = m->hosts; h != nullptr; h = h->next)
        for (mf_source_shadow_t* s = h->sources; s != nullptr; s = s->next)
            for (mf_connection_info_t* i = s->connections; i != nullptr; i = i->next)
                if (i->connected && (i->producer_host == host || i->consumer_host == host)) {
                    connected.push_back(*i);
                    as_producer = as_producer || i->producer_host == host;
                    as_consumer = as_consumer || i->consumer_host == host;
                }
    if (as_producer) {
        if (m->logging)
            zq_printf("mf_pipe_manager: deregister with producers (%L64x)\n", host);
        m->stats.deregisterWithProducers++;
    }
    if (as_consumer) {
        if (m->logging)
            zq_printf("mf_pipe_manager: deregister with consumers (%L64x)\n", host);
        m->stats.deregisterWithConsumers++;
    }
    for (const mf_connection_info_t& i : connected)
        mf_pipe_manager_disconnect(m, i.producer_host, i.producer_object, i.producer_index, i.consumer_host,
                                   i.consumer_object, i.consumer_index);
    // Object handles are collected first, because each destroy_object frees records on this list.
    if (departing->sources != nullptr) {
        std::vector<uint64_t> objects;
        for (mf_source_shadow_t* s = departing->sources; s != nullptr; s = s->next)
            objects.push_back(s->producer_object);
        if (m->logging)
            zq_printf("mf_pipe_manager: deregister with objects (%L64x)\n", host);
        m->stats.deregisterWithObjects++;
        for (uint64_t object : objects)
            mf_pipe_manager_destroy_object(m, host, object);
    }
    // The host's sleeping sinks are destroyed, each with a destroy text sent to the departing
    // host.
    while (mf_sink_shadow_t* s = departing->sleeping_sinks)
        destroy_sleeping_sink(m, departing, s);
    // By now every source and active sink of the host must be gone; the record is unlinked only
    // after that holds.
    ZQ_FATAL_ASSERT(!departing->sources);
    ZQ_FATAL_ASSERT(!departing->sinks);
    unlink(&m->hosts, departing);
    free_record(m, departing, "host shadow");
    m->stats.hostsRemoved++;
    zq_native_mutex_unlock(m->mutex);
}
