// A connected pair of in-memory BIOs that keep datagram boundaries: each
// write into one BIO becomes one chunk in the other's queue, and each read
// returns at most one chunk. The DTLS-SRTP endpoint talks through such a pair.
#pragma once

#include <openssl/bio.h>

#include <memory>

class ZqMutex;

namespace Ssl
{
// The one mutex of a pair, shared by both BIOs; the last owner destroys it.
class MutexWrapper
{
public:
    explicit MutexWrapper(ZqMutex* mutex) : m_mutex(mutex) {}
    ~MutexWrapper();
    MutexWrapper(const MutexWrapper&) = delete;
    MutexWrapper& operator=(const MutexWrapper&) = delete;

    ZqMutex* get() const { return m_mutex; }

private:
    ZqMutex* m_mutex;
};

// Both pointers must be given; true with both BIOs made and connected.
bool createChunkBioPair(BIO** first, BIO** second);

// The BIO method callbacks.
int chunkBioWrite(BIO* bio, const char* data, int length);
int chunkBioPuts(BIO* bio, const char* text);
int chunkBioRead(BIO* bio, char* buffer, int size);
long chunkBioCtrl(BIO* bio, int command, long number, void* pointer);
int chunkBioCreate(BIO* bio);
int chunkBioFree(BIO* bio);

// The BIO type of the method "Chunk BIO".
constexpr int CHUNK_BIO_TYPE = 1043; // 19 | BIO_TYPE_SOURCE_SINK
// What the fallback MTU query answers.
constexpr long CHUNK_BIO_FALLBACK_MTU = 548;
} // namespace Ssl
