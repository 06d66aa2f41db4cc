// Link sources and sinks: producer output numbering, connection moves and
// the largest usage size of a producer's consumers.
#include "common/media_framework_manager/media_framework_object_link_manager.h"

#include <new>

#include "common/logging/logging_interface.h"
#include "common/media_framework_manager/media_framework_object.h"
#include "common/memory_allocator/memory_allocator.h"
#include "common/zq_environment/zq_environment_assert.h"

namespace {

class LinkManager;
class LinkSource;

// One consumer connection on one output of a source's producer. A free sink sits on the manager's
// free list with m_source null; an allocated sink sits on its source's m_sinks instead.
class LinkSink final : public MediaFrameworkObjectLinkSink
{
public:
    void mediaFrameworkObjectLinkSink_Release() override;
    MediaFrameworkObjectLinkSource* mediaFrameworkObjectLinkSink_getSource() override;
    bool mediaFrameworkObjectLinkSink_getUidFilter(uint32_t* uid,
                                                   MediaFrameworkObjectLinkSource::UidFilterType* type) override;
    void mediaFrameworkObjectLinkSink_configureSize(uint32_t width, uint32_t height) override;

    void configureFilter();
    void removeFilter();

    LinkManager* m_manager = nullptr;
    LinkedListLink<LinkSink> m_free_link{this};
    LinkSource* m_source = nullptr;
    LinkedListLink<LinkSink> m_source_link{this};
    // Output index on the producer. No two sinks of a source share one, and m_sinks is kept in
    // ascending index order.
    uint32_t m_producer_index = 0;
    MediaFrameworkObject* m_consumer = nullptr;
    uint32_t m_consumer_input = 0;
    bool m_uid_filter = false;
    uint32_t m_uid = 0;
    MediaFrameworkObjectLinkSource::UidFilterType m_uid_filter_type = MediaFrameworkObjectLinkSource::UidOnly;
    // Usage size last given by configureSize; 0 x 0 means none, and such a sink never counts
    // toward the largest area.
    uint32_t m_width = 0;
    uint32_t m_height = 0;
};

// Stands for one producer. With no producer attached (m_source_object null) the source's sinks
// stay allocated but unconnected; configure connects them once a producer arrives.
class LinkSource final : public MediaFrameworkObjectLinkSource
{
public:
    bool mediaFrameworkObjectLinkSource_Release() override;
    bool mediaFrameworkObjectLinkSource_active() override { return m_source_object != nullptr; }
    uint32_t mediaFrameworkObjectLinkSource_numSinks() override { return m_sinks.getLength(); }
    void mediaFrameworkObjectLinkSource_getSinkFilterInfo(SinkTypeInfo& info, uint32_t uid) override;
    void mediaFrameworkObjectLinkSource_configure(MediaFrameworkObject* producer) override;
    void mediaFrameworkObjectLinkSource_refreshLargestArea(uint32_t* width, uint32_t* height) override;
    void mediaFrameworkObjectLinkSource_getLargestAreaInfo(uint32_t* current_width, uint32_t* current_height,
                                                            uint32_t* held_width, uint32_t* held_height,
                                                            bool* fresh) override;
    MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateSink(MediaFrameworkObject* consumer,
                                                                              uint32_t consumer_input) override;
    MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateUidSink(
        uint32_t uid, UidFilterType type, MediaFrameworkObject* consumer, uint32_t consumer_input) override;
    void mediaFrameworkObjectLinkSource_setName(const char*, ...) override {}

    MediaFrameworkObjectLinkSink* allocate(bool filter, uint32_t uid, UidFilterType type,
                                           MediaFrameworkObject* consumer, uint32_t consumer_input);
    void largest(uint32_t* area, uint32_t* width, uint32_t* height) const;

    LinkManager* m_manager = nullptr;
    LinkedListLink<LinkSource> m_link{this};
    LinkedList<LinkSink> m_sinks;
    MediaFrameworkObjectLinkSourceOwner* m_owner = nullptr;
    MediaFrameworkObject* m_source_object = nullptr;
    // Cached largest sink size. It grows at once when a sink outgrows it, but a shrink or release
    // only clears m_largest_fresh, so while stale it may overstate the real largest until
    // refreshLargestArea rescans.
    uint32_t m_largest_area = 0;
    uint32_t m_largest_width = 0;
    uint32_t m_largest_height = 0;
    bool m_largest_fresh = true;
};

class LinkManager final : public MediaFrameworkObjectLinkManager
{
public:
    MediaFrameworkObjectLinkSource* allocateSource(MediaFrameworkObjectLinkSourceOwner* owner) override;
    void getStats(uint32_t* sources, uint32_t* free_sources, uint32_t* sinks, uint32_t* free_sinks) override;
    void outputState() override;

    // Fixed pools built by Create; sources and sinks are only ever taken from and returned to the
    // free lists, never allocated later.
    MemoryAllocator* m_allocator = nullptr;
    LoggingInterface* m_logger = nullptr;
    uint32_t m_num_sources = 0;
    uint32_t m_num_sinks = 0;
    LinkedList<LinkSource> m_free_sources;
    LinkedList<LinkSource> m_used_sources;
    LinkedList<LinkSink> m_free_sinks;
    // The two counters only feed outputState; allocations minus releases is the number of sinks in
    // use.
    uint32_t m_sink_allocations = 0;  // atomic
    uint32_t m_sink_releases = 0;     // atomic
};

// Extra line appended to the output_pane text for a uid sink; UidOnly, or any value outside the
// enum, adds nothing, so only the uid line is sent.
const char* filter_line(MediaFrameworkObjectLinkSource::UidFilterType type)
{
    switch (type) {
    case MediaFrameworkObjectLinkSource::Centre:
        return "\ncentre yes";
    case MediaFrameworkObjectLinkSource::Left:
        return "\nleft yes";
    case MediaFrameworkObjectLinkSource::Right:
        return "\nright yes";
    case MediaFrameworkObjectLinkSource::Content:
        return "\ncontent yes";
    default:
        return "";
    }
}

// ---- sinks ----

void LinkSink::configureFilter()
{
    // Plain sinks send nothing. For a uid sink on index 2, uid 7 and type Left the text is
    // "output_pane\nproducer_index 2\nuid 7\nleft yes".
    if (!m_uid_filter)
        return;
    ZQ_FATAL_ASSERT(m_source != NULL);
    ZQ_FATAL_ASSERT(m_source->m_source_object != NULL);
    m_source->m_source_object->sendControlMessage("output_pane\nproducer_index %u\nuid %u%s", m_producer_index, m_uid,
                                                  filter_line(m_uid_filter_type));
}

// Sends the pane text with only the producer index and no uid line, for the same index
// configureFilter used.
void LinkSink::removeFilter()
{
    if (!m_uid_filter)
        return;
    ZQ_FATAL_ASSERT(m_source != NULL);
    ZQ_FATAL_ASSERT(m_source->m_source_object != NULL);
    m_source->m_source_object->sendControlMessage("output_pane\nproducer_index %u", m_producer_index);
}

// Releasing a sink that is already free only warns.
void LinkSink::mediaFrameworkObjectLinkSink_Release()
{
    if (m_source == nullptr) {
        if (m_manager->m_logger != nullptr)
            m_manager->m_logger->messageWarning("mediaFrameworkObjectLinkSink_Release() when not in use");
        return;
    }
    LinkSource* source = m_source;
    // Disconnect and pane removal run while m_source is still set, since removeFilter asserts on
    // it; the owner hears of a broken connection only when a producer was actually connected.
    if (source->m_source_object != nullptr) {
        source->m_source_object->disconnect(m_producer_index, m_consumer, m_consumer_input);
        removeFilter();
        if (source->m_owner != nullptr)
            source->m_owner->mediaFrameworkObjectLinkSourceOwner_connectionsBroken(1);
    }
    // A sized sink may have been the largest, so the cache is marked stale rather than rescanned
    // here.
    if (m_width != 0 || m_height != 0) {
        if (source->m_owner != nullptr)
            source->m_owner->mediaFrameworkObjectLinkSourceOwner_usageSizesChanged();
        source->m_largest_fresh = false;
    }
    m_source = nullptr;
    m_producer_index = 0;
    m_consumer = nullptr;
    m_consumer_input = 0;
    m_uid_filter = false;
    m_uid = 0;
    m_uid_filter_type = MediaFrameworkObjectLinkSource::UidOnly;
    m_width = m_height = 0;
    // Unlinks from the source's index-ordered list, which leaves its producer index free for the
    // next allocate.
    m_source_link.remove();
    m_free_link.addToEnd(&m_manager->m_free_sinks);
    __atomic_add_fetch(&m_manager->m_sink_releases, 1, __ATOMIC_ACQ_REL);
}

MediaFrameworkObjectLinkSource* LinkSink::mediaFrameworkObjectLinkSink_getSource()
{
    if (m_source == nullptr && m_manager->m_logger != nullptr)
        m_manager->m_logger->messageWarning("mediaFrameworkObjectLinkSink_getSource() when not in use");
    return m_source;
}

// A plain sink returns false and leaves both outputs untouched; either pointer may be null.
bool LinkSink::mediaFrameworkObjectLinkSink_getUidFilter(uint32_t* uid,
                                                         MediaFrameworkObjectLinkSource::UidFilterType* type)
{
    if (!m_uid_filter)
        return false;
    if (uid != nullptr)
        *uid = m_uid;
    if (type != nullptr)
        *type = m_uid_filter_type;
    return true;
}

void LinkSink::mediaFrameworkObjectLinkSink_configureSize(uint32_t width, uint32_t height)
{
    if (m_source == nullptr) {
        if (m_manager->m_logger != nullptr)
            m_manager->m_logger->messageWarning("mediaFrameworkObjectLinkSink_configureSize() when not in use");
        return;
    }
    // An unchanged size does nothing, so repeated calls cause no owner callbacks.
    if (width == m_width && height == m_height)
        return;
    m_width = width;
    m_height = height;
    LinkSource* s = m_source;
    const uint32_t area = width * height;
    // Only strict growth beyond the cached area updates the cache. Example: cache 1280 x 720
    // (921600); a sink moving to 640 x 360 (230400) takes the else branch and marks the cache
    // stale, even if that sink was the one that set 1280 x 720.
    if (area > s->m_largest_area) {
        s->m_largest_area = area;
        s->m_largest_width = width;
        s->m_largest_height = height;
        if (s->m_owner != nullptr)
            s->m_owner->mediaFrameworkObjectLinkSourceOwner_largestAreaIncreased();
    } else {
        if (s->m_owner != nullptr)
            s->m_owner->mediaFrameworkObjectLinkSourceOwner_usageSizesChanged();
        s->m_largest_fresh = false;
    }
}

// ---- sources ----

bool LinkSource::mediaFrameworkObjectLinkSource_Release()
{
    // The owner is cleared first, so no further callbacks happen even when the release is refused.
    // While sinks remain it returns false and the source stays out of the free pool.
    m_owner = nullptr;
    if (m_sinks.getLength() != 0)
        return false;
    // No disconnect is needed here because no sinks remain, so nothing is connected.
    m_source_object = nullptr;
    m_link.addToEnd(&m_manager->m_free_sources);
    return true;
}

// Adds to info without zeroing it, counting this source's uid sinks with the given uid per filter
// type; the bound check keeps an out-of-range type from indexing past count.
void LinkSource::mediaFrameworkObjectLinkSource_getSinkFilterInfo(SinkTypeInfo& info, uint32_t uid)
{
    for (LinkSink* sink : m_sinks)
        if (sink->m_uid_filter && sink->m_uid == uid && uint32_t(sink->m_uid_filter_type) < 5)
            info.count[sink->m_uid_filter_type]++;
}

// Giving the same producer again does nothing; giving null disconnects every sink but keeps them
// allocated for a later producer.
void LinkSource::mediaFrameworkObjectLinkSource_configure(MediaFrameworkObject* producer)
{
    if (producer == m_source_object)
        return;
    // Each old connection is broken before its pane is cleared; sinks with no consumer are
    // skipped, and the owner is called once with the total, only when it is non-zero.
    if (m_source_object != nullptr) {
        uint32_t broken = 0;
        for (LinkSink* sink : m_sinks) {
            if (sink->m_consumer == nullptr)
                continue;
            m_source_object->disconnect(sink->m_producer_index, sink->m_consumer, sink->m_consumer_input);
            sink->removeFilter();
            broken++;
        }
        if (broken != 0 && m_owner != nullptr)
            m_owner->mediaFrameworkObjectLinkSourceOwner_connectionsBroken(broken);
    }
    // Set before the loop because configureFilter asserts that m_source_object is non-null; each
    // pane is configured before its connect.
    m_source_object = producer;
    if (producer != nullptr) {
        uint32_t made = 0;
        for (LinkSink* sink : m_sinks) {
            if (sink->m_consumer == nullptr)
                continue;
            sink->configureFilter();
            producer->connect(sink->m_producer_index, sink->m_consumer, sink->m_consumer_input);
            made++;
        }
        if (made != 0 && m_owner != nullptr)
            m_owner->mediaFrameworkObjectLinkSourceOwner_connectionsMade(made);
    }
}

// Rescans every sink; ties keep the first sink found because the test is strict, and with no sized
// sink all three outputs are 0.
void LinkSource::largest(uint32_t* area, uint32_t* width, uint32_t* height) const
{
    *area = *width = *height = 0;
    for (LinkSink* sink : m_sinks) {
        const uint32_t a = sink->m_width * sink->m_height;
        if (a > *area) {
            *area = a;
            *width = sink->m_width;
            *height = sink->m_height;
        }
    }
}

void LinkSource::mediaFrameworkObjectLinkSource_refreshLargestArea(uint32_t* width, uint32_t* height)
{
    // Rescans only when stale. Example: after the 1280 x 720 sink is released, the next call
    // rescans and returns the next biggest remaining size.
    if (!m_largest_fresh) {
        largest(&m_largest_area, &m_largest_width, &m_largest_height);
        m_largest_fresh = true;
    }
    if (width != nullptr)
        *width = m_largest_width;
    if (height != nullptr)
        *height = m_largest_height;
}

// Always rescans into locals and never writes the cache, so the caller can compare the current
// largest with the held value and its fresh flag.
void LinkSource::mediaFrameworkObjectLinkSource_getLargestAreaInfo(uint32_t* current_width, uint32_t* current_height,
                                                                   uint32_t* held_width, uint32_t* held_height,
                                                                   bool* fresh)
{
    uint32_t area, w, h;
    largest(&area, &w, &h);
    if (current_width != nullptr)
        *current_width = w;
    if (current_height != nullptr)
        *current_height = h;
    // Held values are written only when held_height is given, which then requires held_width;
    // held_width alone is ignored.
    if (held_height != nullptr) {
        ZQ_FATAL_ASSERT(held_width != nullptr);
        *held_width = m_largest_width;
        *held_height = m_largest_height;
    }
    if (fresh != nullptr)
        *fresh = m_largest_fresh;
}

MediaFrameworkObjectLinkSink* LinkSource::allocate(bool filter, uint32_t uid, UidFilterType type,
                                                   MediaFrameworkObject* consumer, uint32_t consumer_input)
{
    // Null when the shared sink pool is empty; the source is unchanged then.
    LinkSink* sink = m_manager->m_free_sinks.removeStart();
    if (sink == nullptr)
        return nullptr;
    // The lowest free producer index, keeping the list in index order.
    LinkSink* first = m_sinks.getStart();
    if (first == nullptr || first->m_producer_index != 0) {
        sink->m_producer_index = 0;
        sink->m_source_link.addToStart(&m_sinks);
    } else {
        // Walks the run of consecutive indices from 0 and takes the first gap. Example: indices
        // 0,1,2,4 end the run at 2, so the new sink gets 3 and goes after 2, keeping the list
        // ordered; with 1,2 the first test gives index 0 at the start.
        LinkedListLink<LinkSink>* run_end = &first->m_source_link;
        while (run_end->getNext() != nullptr &&
               run_end->getNext()->getOwner()->m_producer_index == run_end->getOwner()->m_producer_index + 1)
            run_end = run_end->getNext();
        sink->m_producer_index = run_end->getOwner()->m_producer_index + 1;
        sink->m_source_link.addAfter(run_end);
    }
    sink->m_source = this;
    sink->m_consumer = consumer;
    sink->m_consumer_input = consumer_input;
    sink->m_uid_filter = filter;
    // Plain sinks get uid 0 and UidOnly so no later filter query or pane text treats them as uid
    // sinks.
    sink->m_uid = filter ? uid : 0;
    sink->m_uid_filter_type = filter ? type : UidOnly;
    sink->m_width = sink->m_height = 0;
    // Connects at once only when a producer is attached; otherwise configure connects it later.
    if (m_source_object != nullptr) {
        sink->configureFilter();
        m_source_object->connect(sink->m_producer_index, consumer, consumer_input);
        if (m_owner != nullptr)
            m_owner->mediaFrameworkObjectLinkSourceOwner_connectionsMade(1);
    }
    __atomic_add_fetch(&m_manager->m_sink_allocations, 1, __ATOMIC_ACQ_REL);
    return sink;
}

MediaFrameworkObjectLinkSink* LinkSource::mediaFrameworkObjectLinkSource_allocateSink(MediaFrameworkObject* consumer,
                                                                                      uint32_t consumer_input)
{
    return allocate(false, 0, UidOnly, consumer, consumer_input);
}

MediaFrameworkObjectLinkSink* LinkSource::mediaFrameworkObjectLinkSource_allocateUidSink(
    uint32_t uid, UidFilterType type, MediaFrameworkObject* consumer, uint32_t consumer_input)
{
    return allocate(true, uid, type, consumer, consumer_input);
}

// ---- manager ----

MediaFrameworkObjectLinkSource* LinkManager::allocateSource(MediaFrameworkObjectLinkSourceOwner* owner)
{
    // Null when no free source remains. A released source always had no sinks, so only the owner,
    // producer and size cache need resetting.
    LinkSource* s = m_free_sources.removeStart();
    if (s == nullptr)
        return nullptr;
    s->m_owner = owner;
    s->m_source_object = nullptr;
    s->m_largest_area = s->m_largest_width = s->m_largest_height = 0;
    s->m_largest_fresh = true;
    s->m_link.addToEnd(&m_used_sources);
    return s;
}

void LinkManager::getStats(uint32_t* sources, uint32_t* free_sources, uint32_t* sinks, uint32_t* free_sinks)
{
    // Totals are the pool sizes given to Create; free counts come from the free lists. Any output
    // pointer may be null.
    if (sources != nullptr)
        *sources = m_num_sources;
    if (free_sources != nullptr)
        *free_sources = m_free_sources.getLength();
    if (sinks != nullptr)
        *sinks = m_num_sinks;
    if (free_sinks != nullptr)
        *free_sinks = m_free_sinks.getLength();
}

void LinkManager::outputState()
{
    if (m_logger != nullptr)
        m_logger->messageInfo("num sink allocates / releases = %u / %u",
                              __atomic_load_n(&m_sink_allocations, __ATOMIC_ACQUIRE),
                              __atomic_load_n(&m_sink_releases, __ATOMIC_ACQUIRE));
}

} // namespace

// Every block comes from allocateStatic and objects are built in place; the manager and all pool
// entries are allocated here in one pass.
MediaFrameworkObjectLinkManager* MediaFrameworkObjectLinkManager::Create(
    const MediaFrameworkObjectLinkManagerParametersImplementation* p)
{
    void* block = p->allocator->allocateStatic(uint32_t(sizeof(LinkManager)), "MediaFrameworkObjectLinkManagerImplementation");
    if (block == nullptr)
        return nullptr;
    LinkManager* m = new (block) LinkManager();
    m->m_allocator = p->allocator;
    m->m_logger = p->logger;
    m->m_num_sources = p->num_sources;
    m->m_num_sinks = p->num_sinks;
    for (uint32_t i = 0; i < p->num_sources; i++) {
        void* b = p->allocator->allocateStatic(uint32_t(sizeof(LinkSource)), "MediaFrameworkObjectLinkSourceImplementation");
        if (b == nullptr)
            return nullptr;
        LinkSource* s = new (b) LinkSource();
        s->m_manager = m;
        s->m_link.addToEnd(&m->m_free_sources);
    }
    for (uint32_t i = 0; i < p->num_sinks; i++) {
        void* b = p->allocator->allocateStatic(uint32_t(sizeof(LinkSink)), "MediaFrameworkObjectLinkSinkImplementation");
        if (b == nullptr)
            return nullptr;
        LinkSink* s = new (b) LinkSink();
        s->m_manager = m;
        s->m_free_link.addToEnd(&m->m_free_sinks);
    }
    return m;
}
