// In-memory BIO pair that keeps datagram boundaries.
#include "common/zq_ssl/zq_chunk_bio.h"

#include "common/zq_environment/zq_environment_assert.h"
#include "common/zq_environment/zq_environment_mutex.h"

#include <cstring>
#include <mutex>
#include <new>

namespace Ssl
{
namespace
{
struct Chunk
{
    char* data;
    int32_t length;
    int32_t offset;
    Chunk* next;
};

struct ChunkBioState
{
    ChunkBioState* peer = nullptr;
    ZqMutex* mutex = nullptr;
    std::shared_ptr<MutexWrapper> mutex_owner;
    Chunk* head = nullptr;
    Chunk* tail = nullptr;
    // The peer existed and has been freed: writes have nowhere to go.
    bool peer_gone = false;
};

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

void freeChunk(Chunk* chunk)
{
    delete[] chunk->data;
    delete chunk;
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
    b->head = nullptr;
    b->tail = nullptr;
}

BIO_METHOD* chunkBioMethod()
{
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
    ChunkBioState* b = new (std::nothrow) ChunkBioState();
    if (b == nullptr)
        return 0;
    BIO_set_data(bio, b);
    BIO_set_init(bio, 0);
    return 1;
}

int chunkBioFree(BIO* bio)
{
    if (bio == nullptr)
        return 0;
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    if (b->mutex != nullptr)
    {
        Lock lock(b->mutex);
        discardQueue(b);
        // The survivor must not write into freed memory.
        if (b->peer != nullptr)
        {
            b->peer->peer = nullptr;
            b->peer->peer_gone = true;
        }
    }
    else
        discardQueue(b);
    // The last share destroys the mutex, outside the lock.
    delete b;
    BIO_set_data(bio, nullptr);
    BIO_set_init(bio, 0);
    return 1;
}

int chunkBioWrite(BIO* bio, const char* data, int length)
{
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    BIO_clear_retry_flags(bio);
    if (length <= 0)
        return 0;
    if (data == nullptr)
        return -1;
    Chunk* chunk = new (std::nothrow) Chunk{nullptr, length, 0, nullptr};
    if (chunk == nullptr)
        return -1;
    chunk->data = new (std::nothrow) char[static_cast<size_t>(length)];
    if (chunk->data == nullptr)
    {
        delete chunk;
        return -1;
    }
    memcpy(chunk->data, data, static_cast<size_t>(length));

    if (b->mutex == nullptr)
    {
        // Never paired.
        freeChunk(chunk);
        ZQ_FATAL_ASSERT(b->peer);
    }
    Lock lock(b->mutex);
    if (b->peer_gone)
    {
        freeChunk(chunk);
        return -1;
    }
    ZQ_FATAL_ASSERT(b->peer);
    ChunkBioState* peer = b->peer;
    if (peer->tail != nullptr)
        peer->tail->next = chunk;
    else
        peer->head = chunk;
    peer->tail = chunk;
    return length;
}

int chunkBioPuts(BIO* bio, const char* text)
{
    return chunkBioWrite(bio, text, text != nullptr ? static_cast<int>(strlen(text)) : 0);
}

int chunkBioRead(BIO* bio, char* buffer, int size)
{
    ChunkBioState* b = stateOf(bio);
    ZQ_FATAL_ASSERT(b);
    BIO_clear_retry_flags(bio);
    if (buffer == nullptr || size <= 0 || b->mutex == nullptr)
        return 0;
    Lock lock(b->mutex);
    Chunk* chunk = b->head;
    if (chunk == nullptr)
        return 0;
    const int32_t available = chunk->length - chunk->offset;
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
    case BIO_CTRL_DGRAM_SET_NEXT_TIMEOUT:
        return 1;
    case BIO_CTRL_DGRAM_GET_FALLBACK_MTU:
        return CHUNK_BIO_FALLBACK_MTU;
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
    BIO* c = a != nullptr ? BIO_new(method) : nullptr;
    ZqMutex* mutex = c != nullptr ? zq_mutex_create("mutex", __FILE__, __LINE__) : nullptr;
    std::shared_ptr<MutexWrapper> owner;
    if (mutex != nullptr)
    {
        owner = std::shared_ptr<MutexWrapper>(new (std::nothrow) MutexWrapper(mutex));
        if (owner == nullptr)
            zq_mutex_destroy(mutex, __FILE__, __LINE__);
    }
    if (owner == nullptr)
    {
        BIO_free(a);
        BIO_free(c);
        return false;
    }
    ChunkBioState* state_a = stateOf(a);
    ChunkBioState* state_c = stateOf(c);
    state_a->peer = state_c;
    state_c->peer = state_a;
    state_a->mutex = mutex;
    state_c->mutex = mutex;
    state_a->mutex_owner = owner;
    state_c->mutex_owner = owner;
    BIO_set_init(a, 1);
    BIO_set_init(c, 1);
    *first = a;
    *second = c;
    return true;
}
} // namespace Ssl
