/*
 * Lends out sources and sinks from fixed pools and keeps consumer objects connected to whichever
 * producer a source currently has. Each sink takes the lowest free output index on its source, and
 * a uid sink also configures a filtered output pane on the producer. Sources track the largest
 * usage size their sinks report and tell their owner when connections are made or broken, when
 * that size grows, or when sizes change. A source can return to the pool only after all its sinks
 * are released.
 */
#pragma once
// The object link manager: fans one producer object out to many consumer
// objects. A source stands for a producer; each sink is one consumer on its
// own producer output index. Replacing the producer moves every consumer to
// the new one. No lock: callers serialise all operations on one manager.

#include <cstdint>

#include "common/include/linked_list/linked_list.h"

class MemoryAllocator;
class LoggingInterface;
class MediaFrameworkObject;
class MediaFrameworkObjectLinkSink;

// Callbacks run synchronously inside source and sink operations; the counts give how many
// connections changed in one call.
class MediaFrameworkObjectLinkSourceOwner
{
public:
    virtual void mediaFrameworkObjectLinkSourceOwner_connectionsMade(uint32_t) {}
    virtual void mediaFrameworkObjectLinkSourceOwner_connectionsBroken(uint32_t) {}
    virtual void mediaFrameworkObjectLinkSourceOwner_largestAreaIncreased() {}
    virtual void mediaFrameworkObjectLinkSourceOwner_usageSizesChanged() {}

protected:
    ~MediaFrameworkObjectLinkSourceOwner() = default;
};

class MediaFrameworkObjectLinkSource
{
public:
    // Selects the extra pane line of a uid sink; the values 0 to 4 also index SinkTypeInfo::count.
    enum UidFilterType : uint32_t
    {
        UidOnly = 0,
        Centre = 1,
        Left = 2,
        Right = 3,
        Content = 4
    };
    struct SinkTypeInfo
    {
        uint32_t count[5];
    };

    // Returns false and keeps the source while sinks remain; the owner is detached either way.
    virtual bool mediaFrameworkObjectLinkSource_Release() = 0;
    virtual bool mediaFrameworkObjectLinkSource_active() = 0;
    virtual uint32_t mediaFrameworkObjectLinkSource_numSinks() = 0;
    virtual void mediaFrameworkObjectLinkSource_getSinkFilterInfo(SinkTypeInfo& info, uint32_t uid) = 0;
    virtual void mediaFrameworkObjectLinkSource_configure(MediaFrameworkObject* producer) = 0;
    // Rescans only when the cached size is stale, then reports the cached largest width and
    // height.
    virtual void mediaFrameworkObjectLinkSource_refreshLargestArea(uint32_t* width, uint32_t* height) = 0;
    virtual void mediaFrameworkObjectLinkSource_getLargestAreaInfo(uint32_t* current_width, uint32_t* current_height,
                                                                    uint32_t* held_width, uint32_t* held_height,
                                                                    bool* fresh) = 0;
    virtual MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateSink(MediaFrameworkObject* consumer,
                                                                                      uint32_t consumer_input) = 0;
    virtual MediaFrameworkObjectLinkSink* mediaFrameworkObjectLinkSource_allocateUidSink(
        uint32_t uid, UidFilterType type, MediaFrameworkObject* consumer, uint32_t consumer_input) = 0;
    virtual void mediaFrameworkObjectLinkSource_setName(const char* format, ...) = 0;

protected:
    ~MediaFrameworkObjectLinkSource() = default;
};

class MediaFrameworkObjectLinkSink
{
public:
    virtual void mediaFrameworkObjectLinkSink_Release() = 0;
    virtual MediaFrameworkObjectLinkSource* mediaFrameworkObjectLinkSink_getSource() = 0;
    virtual bool mediaFrameworkObjectLinkSink_getUidFilter(uint32_t* uid,
                                                           MediaFrameworkObjectLinkSource::UidFilterType* type) = 0;
    virtual void mediaFrameworkObjectLinkSink_configureSize(uint32_t width, uint32_t height) = 0;

protected:
    ~MediaFrameworkObjectLinkSink() = default;
};

struct MediaFrameworkObjectLinkManagerParametersImplementation
{
    MemoryAllocator* allocator;
    LoggingInterface* logger;
    uint32_t num_sources;
    uint32_t num_sinks;
};

class MediaFrameworkObjectLinkManager
{
public:
    // Null when any allocation failed.
    static MediaFrameworkObjectLinkManager* Create(const MediaFrameworkObjectLinkManagerParametersImplementation* p);

    // Null when the source pool is exhausted; the new source starts with no producer and no sinks.
    virtual MediaFrameworkObjectLinkSource* allocateSource(MediaFrameworkObjectLinkSourceOwner* owner) = 0;
    virtual void getStats(uint32_t* sources, uint32_t* free_sources, uint32_t* sinks, uint32_t* free_sinks) = 0;
    virtual void outputState() = 0;

protected:
    ~MediaFrameworkObjectLinkManager() = default;
};
