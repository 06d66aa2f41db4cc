// Names of classes, methods, attributes and stream outcomes for log lines, the
// message dump, transaction ids and the direct Binding answer.
#include "protocols/ice/stun_message_helper.h"

#include "common/text_utils/zq_printf.h"
#include "common/text_utils/zq_random.h"

#include <pthread.h>

#include <atomic>
#include <cstring>

namespace Stun {

namespace {

// Transaction ids are drawn from a per-thread pool filled from ZqRandom in one
// call per 32 ids: each call of the generator costs about as much as building
// the whole message. A forked child drops what its parent left in the pool.
constexpr size_t kIdBytes = 12;
// The pool holds 32 ids of 12 bytes, 384 bytes in all, so one generateBytes call serves 32
// transaction ids.
constexpr size_t kPoolIds = 32;
// The child handler registered below increments this counter in a forked child. Each thread's pool
// compares its own generation with it, so a child refills rather than handing out bytes the parent
// may also hand out.
std::atomic<uint32_t> g_fork_generation{0};

// used starts at sizeof(bytes), so the first draw on a thread finds the pool spent and fills it.
// generation records the fork count at the last fill.
struct IdPool
{
    uint8_t bytes[kIdBytes * kPoolIds];
    size_t used = sizeof(bytes);
    uint32_t generation = 0;
};

void takeRandomIdBytes(uint8_t* out)
{
    // The initialiser of a function-local static runs once per process under the language's
    // thread-safe static rules. The atfork child handler is therefore registered once, on the
    // first id drawn.
    static const bool registered = [] {
        pthread_atfork(nullptr, nullptr, [] { g_fork_generation.fetch_add(1, std::memory_order_relaxed); });
        return true;
    }();
    (void)registered;
    // Each thread owns its own pool, so no lock guards used or bytes.
    thread_local IdPool pool;
    const uint32_t generation = g_fork_generation.load(std::memory_order_relaxed);
    // Refill when all 32 slots are spent or a fork happened since the last fill. Example: after 32
    // draws used is 384, so draw 33 refills and takes bytes 0..11.
    if (pool.used == sizeof(pool.bytes) || pool.generation != generation) {
        ZqRandom::generateBytes(pool.bytes, sizeof(pool.bytes));
        pool.used = 0;
        pool.generation = generation;
    }
    memcpy(out, pool.bytes + pool.used, kIdBytes);
    // Bytes handed out are not kept.
    memset(pool.bytes + pool.used, 0, kIdBytes);
    // used advances in steps of 12 and reaches exactly 384, which is the refill test above.
    pool.used += kIdBytes;
}

} // namespace

const char* classToString(uint32_t value)
{
    switch (value) {
    case ClassRequest:
        return "Request";
    case ClassIndication:
        return "Indication";
    case ClassResponse:
        return "Response";
    case ClassError:
        return "Error";
    default:
        return "unknown";
    }
}

const char* methodToString(uint32_t value)
{
    switch (value) {
    case MethodBinding:
        return "Binding";
    case MethodAllocate:
        return "Allocate";
    case MethodRefresh:
        return "Refresh";
    case MethodMsIndicationData:
        return "MsIndicationData";
    case MethodIndicationSend:
        return "IndicationSend";
    case MethodIndicationData:
        return "IndicationData";
    case MethodCreatePermission:
        return "CreatePermission";
    case MethodChannelBind:
        return "ChannelBind";
    case MethodConnect:
        return "Connect";
    case MethodConnectionBind:
        return "ConnectionBind";
    case MethodConnectionAttempt:
        return "ConnectionAttempt";
    default:
        return "unknown";
    }
}

const char* attributeToString(uint32_t value)
{
    switch (value) {
    case MappedAddress:
        return "MappedAddress";
    case Username:
        return "Username";
    case MessageIntegrity:
        return "MessageIntegrity";
    case ErrorCode:
        return "ErrorCode";
    case UnknownAttributes:
        return "UnknownAttributes";
    case ChannelNumber:
        return "ChannelNumber";
    case Lifetime:
        return "Lifetime";
    case AlternateServer:
        return "AlternateServer";
    case MagicCookie:
        return "MagicCookie";
    case Bandwidth:
        return "Bandwidth";
    case DestinationAddress:
        return "DestinationAddress";
    case XorPeerAddress:
        return "XorPeerAddress";
    case Data:
        return "Data";
    case Realm:
        return "Realm";
    case Nonce:
        return "Nonce";
    case XorRelayedAddress:
        return "RelayedAddress";
    case RequestedAddressFamily:
        return "RequestedAddressFamily";
    case EvenPort:
        return "EvenPort";
    case RequestedTransport:
        return "RequestedTransport";
    case DontFragment:
        return "DontFragment";
    case XorMappedAddress:
        return "XorMappedAddress";
    case ReservationToken:
        return "ReservationToken";
    case Priority:
        return "Priority";
    case UseCandidate:
        return "UseCandidate";
    case ConnectionId:
        return "ConnectionId";
    case MsUnknownTurnAllocate:
        return "MsUnknownTurnAllocate";
    case MsVersion:
        return "MsVersion";
    case MsXorMappedAddress:
        return "MsXorMappedAddress";
    case Software:
        return "Software";
    case Fingerprint:
        return "Fingerprint";
    case IceControlled:
        return "IceControlled";
    case IceControlling:
        return "IceControlling";
    case MsSequenceNumber:
        return "MsSequenceNumber";
    case CandidateIdentifier:
        return "CandidateIdentifier";
    case MsServiceQuality:
        return "MsServiceQuality";
    case ImplementationVersion:
        return "ImplementationVersion";
    case OrvelStats:
        return "OrvelStats";
    case OrvelPercentage:
        return "OrvelPercentage";
    case OrvelNumAllocations:
        return "OrvelNumAllocations";
    case OrvelRemoteTrust:
        return "OrvelRemoteTrust";
    default:
        return "unknown";
    }
}

// Unlike the other name functions, an unknown value here gives "<unknown>" with angle brackets.
const char* outcomeToString(uint32_t value)
{
    switch (value) {
    case ValidRawStun:
        return "ValidRawStun";
    case ValidFramedStun:
        return "ValidFramedStun";
    case NotValidStun:
        return "NotValidStun";
    case NeedMoreData:
        return "NeedMoreData";
    default:
        return "<unknown>";
    }
}

const char* Message::getMethodString() const
{
    // m_padding is cleared by both configureForMsTurn and disablePaddingChecks, so either one
    // switches methods 4 and 6 to these names.
    if (!m_padding) {
        if (m_method == MethodRefresh)
            return "SendData";
        if (m_method == MethodIndicationSend)
            return "SetActiveDest";
    }
    return methodToString(m_method);
}

// The cookie goes big-endian into the first four bytes, where a STUN header carries it. The
// 16-byte id thus spans cookie and transaction id, matching what parse copies into m_id.
void generateTransactionId(uint8_t* id)
{
    id[0] = static_cast<uint8_t>(kMagicCookie >> 24);
    id[1] = static_cast<uint8_t>(kMagicCookie >> 16);
    id[2] = static_cast<uint8_t>(kMagicCookie >> 8);
    id[3] = static_cast<uint8_t>(kMagicCookie);
    takeRandomIdBytes(id + 4);
}

// Only indexed attributes are listed, at most 16. The method is named by methodToString, not
// getMethodString, and the class is printed as a number.
void Message::dumpInfo() const
{
    static const char kDashes[] = "--------------------------------";
    zq_printf("\n");
    zq_printf("%s\n", kDashes);
    zq_printf("STUN Packet dump\n");
    zq_printf("  Method: %s\n", methodToString(m_method));
    zq_printf("  Class:  %u\n", static_cast<uint32_t>(m_class));
    zq_printf("%s\n", kDashes);
    zq_printf("Parsed length %u\n", m_length);
    for (uint32_t i = 0; i < m_index_count; i++)
        zq_printf("%u. type:0x%04X (%s)\tlen:%u\n", i, static_cast<uint32_t>(m_index[i].type),
                  attributeToString(m_index[i].type), static_cast<uint32_t>(m_index[i].length));
    zq_printf("\n");
}

// The response keeps the request's method and 16-byte id and changes only the class. It has no
// channel and is sent to the same address and port it reports. send is called only when every
// build step succeeded.
bool transmitStunBindingResponse(void* context, const Message* request, const IpAddress* address, uint16_t port,
                                 SendFunction send)
{
    uint8_t id[16];
    request->getId(&id);
    // Each Message carries its 4096-byte buffer and 256-byte key store, so this local takes
    // several kilobytes of stack.
    Message response;
    if (!response.initialise(ClassResponse, request->getMethod(), id, 0) ||
        !response.addAttributeXorAddress(XorMappedAddress, address, port) || !response.finalise())
        return false;
    send(context, response.data(), response.size(), address, port);
    return true;
}

bool transmitStunBindingResponse(void* context, const uint8_t* request, uint32_t length, const IpAddress* address,
                                 uint16_t port, SendFunction send)
{
    Message parsed;
    // A request that does not parse returns false before any response is built.
    if (!parsed.parse(request, length))
        return false;
    return transmitStunBindingResponse(context, &parsed, address, port, send);
}

} // namespace Stun
