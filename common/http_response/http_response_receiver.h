#pragma once
// Receives one HTTP/1.1 response that arrives in pieces: the status line, the
// header fields (through the RFC 822 parser) and a body of known length or in
// chunked coding. Nothing is allocated after creation: the status line and the
// header fields go into buffers that the creator supplies.

#include "common/rfc822/rfc822.h"

#include <cstddef>
#include <cstdint>

class LoggingInterface;
class MemoryAllocator;

struct NetworkConnectionHttpResponseReceiverParameters
{
    char* status_line_buffer = nullptr;
    uint32_t status_line_buffer_size = 0;
    // Becomes the RFC 822 parser's fixed scratch buffer: bounds one header field.
    char* header_buffer = nullptr;
    uint32_t header_buffer_size = 0;
};

class NetworkConnectionHttpResponseReceiverOwner
{
public:
    virtual void httpResponseReceiverOwner_headerField(const char* name, size_t name_length, const char* value,
                                                       size_t value_length)
    {
        (void)name;
        (void)name_length;
        (void)value;
        (void)value_length;
    }
    // content_length is -1 for chunked coding; the result says whether body data is wanted.
    virtual bool httpResponseReceiverOwner_contentStart(const char* content_type, int content_length)
    {
        (void)content_type;
        (void)content_length;
        return false;
    }
    virtual void httpResponseReceiverOwner_contentData(const uint8_t* data, uint32_t length)
    {
        (void)data;
        (void)length;
    }
    virtual void httpResponseReceiverOwner_contentFinish() {}

protected:
    virtual ~NetworkConnectionHttpResponseReceiverOwner() = default;
};

class NetworkConnectionHttpResponseReceiver : public Rfc822Parser
{
public:
    enum ParseState : uint32_t
    {
        ParseState_FirstLine = 0,
        ParseState_FirstLineLF = 1,
        ParseState_Header = 2,
        ParseState_ContentUnchunked = 3,
        ParseState_ChunkSize = 4,
        ParseState_ChunkSizeLF = 5,
        ParseState_ContentChunkData = 6,
        ParseState_ChunkDataCR = 7,
        ParseState_ChunkDataLF = 8,
        ParseState_Complete = 9,
    };

    static constexpr uint32_t kProcessFailed = 0xFFFFFFFFu;
    static constexpr uint32_t kContentTypeSize = 64;
    // Eight hex digits already reach 4 GiB; more can only overflow.
    static constexpr uint32_t kMaximumChunkSizeDigits = 8;

    // Null when an argument is unusable or the allocation fails. The owner and
    // the parameters' buffers are not owned and must outlive the receiver.
    static NetworkConnectionHttpResponseReceiver* Create(MemoryAllocator* allocator,
                                                         NetworkConnectionHttpResponseReceiverParameters* parameters,
                                                         NetworkConnectionHttpResponseReceiverOwner* owner,
                                                         LoggingInterface* log);
    void Release(MemoryAllocator* allocator);

    // Consumes bytes of the response; returns how many were taken (never past
    // the end of the response), or kProcessFailed on a syntax error, after
    // which the receiver must be reset.
    uint32_t process(const char* data, uint32_t length);
    bool complete() const { return m_state == ParseState_Complete; }
    uint32_t getStatusCode();
    uint32_t getFirstLineLength() const { return m_status_line_length; }
    uint32_t getProcessFailure() const { return m_process_failure; }
    void setTrace(bool trace) { m_trace = trace; }

    void fieldRead(const char* name, size_t name_length, const char* value, size_t value_length,
                   bool truncated) override;
    void reset() override;

private:
    NetworkConnectionHttpResponseReceiver(NetworkConnectionHttpResponseReceiverParameters* parameters,
                                          NetworkConnectionHttpResponseReceiverOwner* owner, LoggingInterface* log);
    ~NetworkConnectionHttpResponseReceiver() override = default;

    void trace(const char* format, ...);
    void warning(const char* format, ...);
    // Steps of process(); each returns false on a syntax error.
    bool headerComplete();
    uint32_t takeContent(const char* data, uint32_t available, uint32_t missing);
    void finish();

    char* m_status_line_buffer;
    uint32_t m_status_line_buffer_size;
    char* m_header_buffer;
    uint32_t m_header_buffer_size;
    NetworkConnectionHttpResponseReceiverOwner* m_owner;
    LoggingInterface* m_log;
    bool m_trace = false;
    uint32_t m_state = ParseState_FirstLine;
    uint32_t m_status_line_length = 0;
    uint32_t m_content_length = 0;
    char m_content_type[kContentTypeSize] = {};
    bool m_chunked = false;
    uint32_t m_chunk_size = 0;
    uint32_t m_chunk_received = 0;
    uint32_t m_content_received = 0;
    bool m_deliver = false;
    uint32_t m_process_failure = 0;
    uint32_t m_chunk_size_digits = 0;
    bool m_in_header_parse = false;
};
