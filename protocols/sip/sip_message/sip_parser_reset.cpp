// The parser's clearing of its record between messages. A full fill of the
// 64 KB record costs more than parsing a short message, yet one message
// writes a few kilobytes: the fields the owner fills (transport fields, peer
// texts, body results) and the start line are always cleared, and of the
// header fields only those of the header rules that ran since the last
// clear. The result is the record a full fill gives, byte for byte.

#include "protocols/sip/sip_message/sip_parser.h"

#include <cstring>

namespace Sip
{

namespace
{

// Clears every byte of one field by its own size, so an array or nested struct is wiped whole; the
// cast to void* lets memset take any field type.
template <class T>
void zero(T& field)
{
    memset(static_cast<void*>(&field), 0, sizeof(field));
}

// From the first byte of `from` up to the first byte of `to`.
void zeroSpan(void* from, void* to)
{
    // The span covers every field declared from `from` up to, but not including, `to`, so it
    // depends on MessageData's declaration order; `to` must not come before `from`. For example,
    // the To rule's span runs from toUri up to fromUri and so clears each To field laid out
    // between them.
    memset(from, 0, static_cast<size_t>(static_cast<char*>(to) - static_cast<char*>(from)));
}

// Clears only the table entries a count says were used.
template <class T>
void zeroEntries(T* table, uint32_t count, uint32_t capacity)
{
    // The count is clamped to the capacity, so a count that ran past the table clears no more than
    // the table: count 10 with capacity 8 clears 8 entries.
    memset(static_cast<void*>(table), 0, sizeof(T) * (count < capacity ? count : capacity));
}

using Clearer = void (*)(MessageData*);

} // namespace

// The rule masks are taken and reset before anything else, so tracking for the next message starts
// from zero whether this clear is partial or a full fill.
void SipParser::clearRecord()
{
    // Pairs one header rule's member pointer with the lambda that zeroes every field that rule can
    // write.
    struct ReaderClearer
    {
        FieldReader reader;
        Clearer clear;
    };
    // What each header rule may write. A rule missing here makes the next
    // clear a full fill, so a new rule stays correct until it is listed.
    static const ReaderClearer kClearers[] = {
        {&SipParser::readCallId, [](MessageData* m) { zero(m->callId); }},
        {&SipParser::readCSeq,
         [](MessageData* m) {
             zero(m->cseqNumber);
             zero(m->cseqMethod);
         }},
        {&SipParser::readContentType,
         [](MessageData* m) {
             zero(m->bodyType);
             zero(m->multipartBoundary);
             zero(m->multipartBoundaryLength);
         }},
        {&SipParser::readContentLength, [](MessageData* m) { zero(m->contentLength); }},
        {&SipParser::readVia,
         [](MessageData* m) {
             zeroEntries(m->via, m->viaCount, MessageData::kMaxVia);
             zero(m->viaCount);
         }},
        {&SipParser::readTo, [](MessageData* m) { zeroSpan(&m->toUri, &m->fromUri); }},
        {&SipParser::readFrom, [](MessageData* m) { zeroSpan(&m->fromUri, &m->remotePartyIdUri); }},
        {&SipParser::readRemotePartyId, [](MessageData* m) { zeroSpan(&m->remotePartyIdUri, &m->contactCount); }},
        {&SipParser::readContact,
         [](MessageData* m) {
             zeroEntries(m->contacts, m->contactCount, MessageData::kMaxContacts);
             zero(m->contactCount);
             zero(m->contactParameters);
         }},
        {&SipParser::readSessionExpires,
         [](MessageData* m) {
             zero(m->sessionExpiresPresent);
             zero(m->sessionExpires);
             zero(m->refresherPresent);
             zero(m->refresherUac);
         }},
        {&SipParser::readMinSe,
         [](MessageData* m) {
             zero(m->minSePresent);
             zero(m->minSe);
         }},
        {&SipParser::readSupported,
         [](MessageData* m) {
             zero(m->supportedTimer);
             zero(m->supported100rel);
             zero(m->supportedNortelSipVc);
             zero(m->supportedReplaces);
             // vexinCallInfo is also cleared by the Call-Info rule, because both rules can write
             // it.
             zero(m->vexinCallInfo);
             zero(m->supportedMsDialogRouteSetUpdate);
         }},
        {&SipParser::readRequire,
         [](MessageData* m) {
             zero(m->requireUnsupported);
             zero(m->requireUnsupportedOptions);
             zero(m->requireTimer);
             zero(m->require100rel);
             zero(m->requireResourcePriority);
         }},
        {&SipParser::readExpires,
         [](MessageData* m) {
             zero(m->expires);
             zero(m->expiresPresent);
         }},
        {&SipParser::readUserAgent,
         [](MessageData* m) {
             zero(m->userAgent);
             zero(m->userAgentLength);
         }},
        {&SipParser::readAccept,
         [](MessageData* m) {
             zero(m->accept);
             zero(m->acceptLength);
         }},
        {&SipParser::readSessionId,
         [](MessageData* m) {
             zero(m->sessionId);
             zero(m->sessionIdLength);
         }},
        {&SipParser::readCallInfo,
         [](MessageData* m) {
             zero(m->vexinCallInfo);
             // Set to the named value rather than zeroed, matching the unconditional reset at the
             // end of clearRecord.
             m->vexinCallSecurity = VEXIN_CALL_SECURITY_NONE;
         }},
        {&SipParser::readReferTo,
         [](MessageData* m) {
             zero(m->referTo);
             zero(m->referToLength);
             zero(m->referToCount);
         }},
        {&SipParser::readReferredBy,
         [](MessageData* m) {
             zero(m->referredBy);
             zero(m->referredByLength);
         }},
        {&SipParser::readEvent,
         [](MessageData* m) {
             zero(m->event);
             zero(m->eventLength);
         }},
        {&SipParser::readLocus,
         [](MessageData* m) {
             zero(m->locus);
             zero(m->locusLength);
         }},
        {&SipParser::readAllow,
         [](MessageData* m) {
             zero(m->allow);
             zero(m->allowPresent);
         }},
        {&SipParser::readRecordRoute,
         [](MessageData* m) {
             // The list itself is emptied on every clear.
             zero(m->recordRouteOverflow);
             // Only the flags are cleared here; the list's entries are emptied below on each
             // partial clear.
             zero(m->recordRouteSeen);
         }},
        {&SipParser::readMsFocusUri,
         [](MessageData* m) {
             zero(m->msFocusUri);
             zero(m->msFocusUriLength);
         }},
        {&SipParser::readNtE164Clid,
         [](MessageData* m) {
             zero(m->ntE164Clid);
             zero(m->ntE164ClidLength);
         }},
        {&SipParser::readMsCallSource,
         [](MessageData* m) {
             zero(m->msCallSource);
             zero(m->msCallSourceLength);
         }},
        {&SipParser::readMsDiagnostics,
         [](MessageData* m) {
             zero(m->msDiagnosticsReason);
             zero(m->msDiagnosticsCode);
         }},
        {&SipParser::readMsClientDiagnostics,
         [](MessageData* m) {
             zero(m->msClientDiagnosticsReason);
             zero(m->msClientDiagnosticsCode);
         }},
        {&SipParser::readMsConversationId,
         [](MessageData* m) {
             zero(m->msConversationId);
             zero(m->msConversationIdLength);
         }},
        {&SipParser::readSubscriptionState,
         [](MessageData* m) {
             zero(m->subscriptionState);
             zero(m->subscriptionStateReason);
         }},
        {&SipParser::readAuthenticationInfo, [](MessageData* m) { zero(m->authenticationInfo); }},
        {&SipParser::readAuthorization, [](MessageData* m) { zero(m->authorization); }},
        {&SipParser::readWwwAuthenticate,
         [](MessageData* m) {
             zeroEntries(m->wwwAuthenticate, m->wwwAuthenticateCount, MessageData::kMaxChallenges);
             zero(m->wwwAuthenticateCount);
         }},
        {&SipParser::readPAssertedIdentity,
         [](MessageData* m) {
             zero(m->pAssertedIdentity);
             zero(m->pAssertedIdentityCount);
         }},
        {&SipParser::readPPreferredIdentity,
         [](MessageData* m) {
             zero(m->pPreferredIdentity);
             zero(m->pPreferredIdentityCount);
         }},
        {&SipParser::readAvGlobalSessionId,
         [](MessageData* m) {
             zero(m->avGlobalSessionId);
             zero(m->avGlobalSessionIdLength);
         }},
        {&SipParser::readMsMediationGenerated, [](MessageData* m) { zero(m->msMediationGenerated); }},
        {&SipParser::readMsTrunkingPeer,
         [](MessageData* m) {
             zero(m->msTrunkingPeer);
             zero(m->msTrunkingPeerLength);
         }},
        {&SipParser::readMsEdgeProxyMessageTrust,
         [](MessageData* m) {
             zero(m->msEdgeProxyMessageTrust);
             zero(m->msEdgeProxyMessageTrustLength);
         }},
        {&SipParser::readMsAssertedVerificationLevel,
         [](MessageData* m) {
             zero(m->msAssertedVerificationLevel);
             zero(m->msAssertedVerificationLevelLength);
         }},
        {&SipParser::readResourcePriority,
         [](MessageData* m) {
             zero(m->resourcePriority);
             zero(m->resourcePriorityCount);
         }},
        {&SipParser::readAcceptResourcePriority,
         [](MessageData* m) {
             zero(m->acceptResourcePriority);
             zero(m->acceptResourcePriorityCount);
         }},
        {&SipParser::readRSeq, [](MessageData* m) { zero(m->rseq); }},
        {&SipParser::readRAck,
         [](MessageData* m) {
             zero(m->rackRseq);
             zero(m->rackCseq);
             zero(m->rackMethod);
         }},
        {&SipParser::readDate,
         [](MessageData* m) {
             zero(m->date);
             zero(m->datePresent);
         }},
        {&SipParser::readMsSender,
         [](MessageData* m) {
             zero(m->msSenderDisplayName);
             zero(m->msSenderDisplayNameLength);
             zero(m->msSenderUri);
             zero(m->msSenderEpid);
         }},
    };
    // The caps equal the bit widths of m_rulesRun (64) and m_compactRulesRun (32), so rule index i
    // maps to bit i of its mask.
    static constexpr uint32_t kMaxRules = 64;
    static constexpr uint32_t kMaxCompactRules = 32;
    struct Table
    {
        Clearer full[kMaxRules] = {};
        Clearer compact[kMaxCompactRules] = {};
        // A linear search, run only while the table is built, so its cost is paid once.
        static Clearer find(FieldReader reader)
        {
            for (const ReaderClearer& entry : kClearers)
                if (entry.reader == reader)
                    return entry.clear;
            return nullptr;
        }
        // Walks each rule array up to its null-name terminator or its cap and stores the matching
        // clearer by index; a reader with no entry in kClearers leaves a null slot, which forces a
        // full fill.
        Table()
        {
            for (uint32_t i = 0; i < kMaxRules && kFieldRules[i].name; ++i)
                full[i] = find(kFieldRules[i].reader);
            for (uint32_t i = 0; i < kMaxCompactRules && kCompactRules[i].name; ++i)
                compact[i] = find(kCompactRules[i].reader);
        }
    };
    // A function-local static, built on the first call and then shared by every parser.
    static const Table table;

    MessageData* m = m_message;
    uint64_t rules = m_rulesRun;
    uint32_t compact = m_compactRulesRun;
    m_rulesRun = 0;
    m_compactRulesRun = 0;

    // `listed` stays true only while every rule that ran has a clearer.
    bool listed = true;
    // __builtin_ctzll gives the index of the lowest set bit and `bits &= bits - 1` removes it: for
    // rules 0b1010 the loop checks slots 1 and then 3.
    for (uint64_t bits = rules; bits && listed; bits &= bits - 1)
        listed = table.full[__builtin_ctzll(bits)] != nullptr;
    for (uint32_t bits = compact; bits && listed; bits &= bits - 1)
        listed = table.compact[__builtin_ctz(bits)] != nullptr;
    if (!listed)
    {
        // A full fill already yields the target record, so none of the partial steps below are
        // needed.
        m->clear();
        return;
    }

    // The count is read before recordRoute.clear() so the entries zeroed afterwards are bounded by
    // how many were used, clamped to the list's capacity.
    const uint32_t routes = m->recordRoute.m_count < RecordRouteList::kMaxEntries ? m->recordRoute.m_count
                                                                                  : RecordRouteList::kMaxEntries;
    m->recordRoute.clear();
    zeroEntries(m->recordRoute.m_entries, routes, RecordRouteList::kMaxEntries);
    // The shared text is released here, before the byte clears that follow.
    sharedTextRelease(m->instantMessage.text);

    // The owner's fields, then the start line.
    zeroSpan(m, &m->method);
    // These three calls rely on MessageData's layout: the owner's fields run from the record's
    // start to method, then peerTexts, then sessionDescription to the record's end; reordering
    // fields would leave bytes uncleared or clear header fields.
    zero(m->peerTexts);
    zeroSpan(&m->sessionDescription, reinterpret_cast<char*>(m) + sizeof(*m));
    // The start line is taken to lie from method up to cseqNumber.
    zeroSpan(&m->method, &m->cseqNumber);

    // Only the clearers of rules that ran are called; the check above guarantees each slot is
    // non-null.
    for (; rules; rules &= rules - 1)
        table.full[__builtin_ctzll(rules)](m);
    for (; compact; compact &= compact - 1)
        table.compact[__builtin_ctz(compact)](m);
    // Set last, so NONE holds whatever the spans and clearers above have zeroed.
    m->vexinCallSecurity = VEXIN_CALL_SECURITY_NONE;
}

} // namespace Sip
