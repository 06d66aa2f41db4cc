// In-memory BIO pair that keeps datagram boundaries.
#include "common/zq_ssl/zq_chunk_bio.h"

#include "common/memory_allocator/memory_allocator_interface.h"
#include "common/zq_environment/zq_environment.h"
#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <cstring>
#include <new>

namespace Ssl
{
namespace
{
// One write; its data follows the header in the same block, which goes
// back to the allocator it came from.
struct Chunk
{
    char* data;
    int32_t length;
    int32_t offset;
    Chunk* next;
    MemoryAllocator* allocator;
};

// Every chunk carries its own allocator, so a chunk can be freed without the state that queued it.
void freeChunk(Chunk* chunk)
{
    chunk->allocator->releaseDynamic(chunk);
}

// Per-BIO state: a FIFO of chunks written by the peer, plus the peer link and the shared mutex
// that createChunkBioPair installs.
class ChunkBioState
{
public:
    // Null when memory runs out. Pairs with Destroy.
    static ChunkBioState* Create(MemoryAllocator* allocator)
    {
        if (allocator == nullptr)
            return nullptr;
        void* memory = allocator->allocateDynamic(sizeof(ChunkBioState), "ChunkBioState");
        // Placement new into the allocator's block; Destroy runs the destructor by hand and
        // releases the block to this same allocator.
        return memory != nullptr ? new (memory) ChunkBioState(allocator) : nullptr;
    }
    // Frees the queued chunks and drops the share of the mutex holder.
    void Destroy();

    // A copy of data in a new chunk; null when memory runs out.
    Chunk* newChunk(const char* data, int32_t length);

    // The other BIO's state: writes on this BIO are appended to the peer's queue, so data written
    // into one BIO is read from the other.
    ChunkBioState* peer = nullptr;
    ZqMutex* mutex = nullptr;
    // Both states hold a share of the same holder, so the mutex lives until the second of the two
    // BIOs is freed, in whichever order they go.
    std::shared_ptr<MutexWrapper> mutex_owner;
    // This BIO's receive queue, filled by the peer's writes and drained by reads; once paired it
    // is touched only under the mutex.
    Chunk* head = nullptr;
    Chunk* tail = nullptr;
    // The peer existed and has been freed: writes have nowhere to go.
    bool peer_gone = false;

private:
    explicit ChunkBioState(MemoryAllocator* allocator) : m_allocator(allocator) {}
    ~ChunkBioState() = default;

    MemoryAllocator* m_allocator;
};

// Scoped lock, so every early return in write, read and ctrl releases the mutex.
class Lock
{
public:
    explicit Lock(ZqMutex* mutex) : m_mutex(mutex) { zq_mutex_lock(m_mutex, __FILE__, __LINE__); }
    ~Lock() { zq_mutex_unlock(m_mutex, __FILE__, __LINE__); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

private:
    ZqMutex* m_mutex;
};

ChunkBioState* stateOf(BIO* bio)
{
    return static_cast<ChunkBioState*>(BIO_get_data(bio));
}

Chunk* ChunkBioState::newChunk(const char* data, int32_t length)
{
    // At most 2^31 - 1 data bytes plus the header: fits the allocator's size.
    void* memory = m_allocator->allocateDynamic(static_cast<uint32_t>(sizeof(Chunk) + static_cast<size_t>(length)),
                                                "ChunkBioChunk");
    if (memory == nullptr)
        return nullptr;
    Chunk* chunk = static_cast<Chunk*>(memory);
    // The data area starts right after the header in the same block, so releasing the header
    // releases the bytes too.
    chunk->data = static_cast<char*>(memory) + sizeof(Chunk);
    chunk->length = length;
    chunk->offset = 0;
    chunk->next = nullptr;
    chunk->allocator = m_allocator;
    memcpy(chunk->data, data, static_cast<size_t>(length));
    return chunk;
}

// Caller holds the pair's mutex (or the BIO is not yet paired).
void discardQueue(ChunkBioState* b)
{
    Chunk* chunk = b->head;
    while (chunk != nullptr)
    {
        Chunk* next = chunk->next;
        freeChunk(chunk);
        chunk = next;
    }
    // Emptied so a later write starts a fresh queue rather than linking onto a freed tail.
    b->head = nullptr;
    b->tail = nullptr;
}

void ChunkBioState::Destroy()
{
    discardQueue(this);
    // Read before the destructor runs, because the member is gone afterwards.
    MemoryAllocator* allocator = m_allocator;
    // The last share of the holder destroys the mutex here.
    this->~ChunkBioState();
    allocator->releaseDynamic(this);
}

BIO_METHOD* chunkBioMethod()
{
    // Built once on first use by static initialisation; a null from BIO_meth_new is cached too,
    // and every later createChunkBioPair then fails.
    static BIO_METHOD* method = [] {
        BIO_METHOD* m = BIO_meth_new(CHUNK_BIO_TYPE, "Chunk BIO");
        if (m != nullptr)
        {
            BIO_meth_set_write(m, chunkBioWrite);
            BIO_meth_set_read(m, chunkBioRead);
            BIO_meth_set_puts(m, chunkBioPuts);
            BIO_meth_set_ctrl(m, chunkBioCtrl);
            BIO_meth_set_create(m, chunkBioCreate);
            BIO_meth_set_destroy(m, chunkBioFree);
        }
        return m;
    }();
    return method;
}
} // namespace

MutexWrapper::~MutexWrapper()
{
    zq_mutex_destroy(m_mutex, __FILE__, __LINE__);
}

int chunkBioCreate(BIO* bio)
{
    ChunkBioState* b = ChunkBioState::Create(zq_environment_memory_allocator);
    if (b == nullptr)
        return 0;
    BIO_set_data(bio, b);
    // Init stays 0 until createChunkBioPair has linked the peer and the mutex.
    BIO_set_init(bio, 0);
    return 1;
}

int chunkBioFree(BIO* bio)
{
    if (bio == nullptr)
        return 0;
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    // An unpaired BIO has no mutex and no peer, so nothing is detached and Destroy frees only its
    // own queue.
    if (b->mutex != nullptr)
    {
        Lock lock(b->mutex);
        discardQueue(b);
        // The survivor must not write into freed memory.
        if (b->peer != nullptr)
        {
            // Clearing the link and setting peer_gone makes the survivor's later writes fail with
            // -1 instead of touching this state.
            b->peer->peer = nullptr;
            b->peer->peer_gone = true;
        }
    }
    // The last share destroys the mutex, outside the lock.
    b->Destroy();
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

int chunkBioWrite(BIO* bio, const char* data, int length)
{
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    // Retry flags are never set: an empty queue reads as 0, not as "try again".
    BIO_clear_retry_flags(bio);
    // A zero or negative length writes nothing and returns 0.
    if (length <= 0)
        return 0;
    if (data == nullptr)
        return -1;
    // Never paired.
    if (b->mutex == nullptr)
        ZQ_FATAL_ASSERT(b->peer);
    // Copied outside the lock, so the other side is not held up.
    Chunk* chunk = b->newChunk(data, length);
    if (chunk == nullptr)
        return -1;
    Lock lock(b->mutex);
    // No queue will take the chunk, so it is freed here.
    if (b->peer_gone)
    {
        freeChunk(chunk);
        return -1;
    }
    ZQ_FATAL_ASSERT(b->peer);
    ChunkBioState* peer = b->peer;
    // Appending at the tail keeps writes in order; an empty queue has both head and tail null.
    if (peer->tail != nullptr)
        peer->tail->next = chunk;
    else
        peer->head = chunk;
    peer->tail = chunk;
    // The whole write becomes one chunk: a 300-byte write returns 300, and the peer later reads
    // those 300 bytes as one datagram.
    return length;
}

int chunkBioPuts(BIO* bio, const char* text)
{
    // A null text becomes a zero-length write, which returns 0.
    return chunkBioWrite(bio, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

int chunkBioRead(BIO* bio, char* buffer, int size)
{
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    BIO_clear_retry_flags(bio);
    // An unpaired BIO, with no mutex, always reads 0.
    if (buffer == nullptr || size <= 0 || b->mutex == nullptr)
        return 0;
    Lock lock(b->mutex);
    Chunk* chunk = b->head;
    if (chunk == nullptr)
        return 0;
    const int32_t available = chunk->length - chunk->offset;
    // A read never spans two chunks, which keeps the boundaries. Example: for a 300-byte chunk and
    // size 200, this read takes 200 with offset 200 and the chunk stays queued; the next read
    // returns 100 and frees it.
    const int32_t taken = available < size ? available : size;
    memcpy(buffer, chunk->data + chunk->offset, static_cast<size_t>(taken));
    chunk->offset += taken;
    if (chunk->offset == chunk->length)
    {
        b->head = chunk->next;
        if (b->head == nullptr)
            b->tail = nullptr;
        freeChunk(chunk);
    }
    return taken;
}

long chunkBioCtrl(BIO* bio, int command, long, void*)
{
    switch (command)
    {
    // Timeout requests are accepted and ignored; the DTLS library and the retransmit thread keep
    // the timing.
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
        return 1;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return CHUNK_BIO_FALLBACK_MTU;
    // Reset and flush both drop this BIO's unread chunks; data already written into the peer's
    // queue is left alone.
    case BIO_CTRL_RESET:
    case BIO_CTRL_FLUSH: {
        ChunkBioState* b = stateOf(bio);
        ZQ_FATAL_ASSERT(b);
        if (b->mutex == nullptr)
            discardQueue(b);
        else
        {
            Lock lock(b->mutex);
            discardQueue(b);
        }
        return 1;
    }
    default:
        // Any other command answers 0.
        return 0;
    }
}

bool createChunkBioPair(BIO** first, BIO** second)
{
    if (first == nullptr || second == nullptr)
        return false;
    BIO_METHOD* method = chunkBioMethod();
    if (method == nullptr)
        return false;
    BIO* a = BIO_new(method);
    // The second BIO is made only if the first was, and the mutex only if both were.
    BIO* c = a != nullptr ? BIO_new(method) : nullptr;
    ZqMutex* mutex = c != nullptr ? zq_mutex_create("mutex", __FILE__, __LINE__) : nullptr;
    std::shared_ptr<MutexWrapper> owner;
    if (mutex != nullptr)
    {
        // Made with nothrow so that a failure shows up as null; no wrapper then owns the raw
        // mutex, so it is destroyed right here.
        owner = std::shared_ptr<MutexWrapper>(new (std::nothrow) MutexWrapper(mutex));
        if (owner == nullptr)
            zq_mutex_destroy(mutex, __FILE__, __LINE__);
    }
    if (owner == nullptr)
    {
        // BIO_free ignores null, and each made BIO's destroy callback frees its unpaired state.
        BIO_free(a);
        BIO_free(c);
        return false;
    }
    ChunkBioState* state_a = stateOf(a);
    ChunkBioState* state_c = stateOf(c);
    // Cross-linking the peers makes a write on a land in c's queue and a write on c land in a's.
    state_a->peer = state_c;
    state_c->peer = state_a;
    state_a->mutex = mutex;
    state_c->mutex = mutex;
    state_a->mutex_owner = owner;
    state_c->mutex_owner = owner;
    // Init is set only after both states are fully linked.
    BIO_set_init(a, 1);
    BIO_set_init(c, 1);
    *first = a;
    *second = c;
    return true;
}
} // namespace Ssl
