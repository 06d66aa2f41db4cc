#pragma once
// Fills a Sip::MessageData from the bytes of one message's start line and
// header block, fed in pieces of any size. The start line is read here; the
// header block goes to the RFC 822 base, which calls fieldRead per field.
// Parsing stops after the empty line that ends the headers; the owner reads
// the body.

#include "common/logging/logging_interface.h"
#include "common/rfc822/rfc822.h"
#include "protocols/sip/sip_message/sip_header_helpers.h"
#include "protocols/sip/sip_message/sip_message_data.h"

#include <cstddef>
#include <cstdint>

namespace Sip
{

class SipStack;

class SipParser : public Rfc822Parser
{
public:
    // The scratch buffer is the caller's and is never enlarged (a connection
    // gives 4096 bytes, a datagram 512). The record is cleared.
    SipParser(SipStack* stack, char* scratch, size_t scratchSize, MessageData* message);
    ~SipParser() override;

    // Consumes start-line and header bytes; *complete once the empty line
    // (its LF included) is taken. False on a syntax error, after which the
    // parser and the record are cleared.
    bool parse(const char* data, size_t length, size_t* consumed, bool* complete);

    // Where the last syntax error was: the byte's offset from the start of
    // its message, and whether it was in the start line or a header line.
    size_t failureOffset() const { return m_failureOffset; }
    const char* failurePlace() const { return m_failureInHeaders ? "a header line" : "the start line"; }

    void fieldRead(const char* name, size_t nameLength, const char* value, size_t valueLength,
                   bool truncated) override;
    // Clears the record and the parser for the next message. The record is
    // left as a full fill leaves it, though only the owner's fields, the
    // start line and the header fields this parser wrote are touched: between
    // resets only this parser writes the header fields.
    void reset() override;

    // "sip parse: " and the text, at INFO on the stack's logger, or on
    // standard output without a stack.
    void logMessage(LOG_LEVEL level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // A name-address with its header parameters; the vendor parameters are
    // read only when `contactParameters` is given.
    void parseNameAddrLine(NameAddrData* data, const char* value, size_t length,
                           ContactLineParameters* contactParameters);

    // Item callbacks of the comma-list splitter; `user` is the parser.
    static void parseViaItem(void* user, const char* item, uint32_t length, bool quoted, bool ended);
    static void parseAllowItem(void* user, const char* item, uint32_t length, bool quoted, bool ended);
    static void parseResourcePriorityItem(void* user, const char* item, uint32_t length, bool quoted, bool ended);
    static void parseAcceptResourcePriorityItem(void* user, const char* item, uint32_t length, bool quoted,
                                                bool ended);

private:
    enum StartLineState : uint32_t
    {
        START_BEFORE = 0,
        START_TOKEN1 = 1,
        START_TOKEN2 = 2,
        START_REST = 3,
        START_AFTER_CR = 4,
        START_HEADERS = 6,
    };

    bool syntaxError();
    bool startLineError(size_t index);
    // Clears what a full fill would, touching only the fields the header
    // rules run since the last clear can have written (sip_parser_reset.cpp).
    void clearRecord();
    void interpretStartLine();
    void dispatchField(const char* name, size_t nameLength, const char* value, size_t length);
    // Counts the headers that must appear once and checks the values the
    // header rules cannot store (MessageChecks).
    void noteField(const char* name, size_t nameLength, const char* value, size_t length);

    // Header rules.
    void readCallId(const char* value, size_t length);
    void readCSeq(const char* value, size_t length);
    void readContentType(const char* value, size_t length);
    void readContentLength(const char* value, size_t length);
    void readVia(const char* value, size_t length);
    void readTo(const char* value, size_t length);
    void readFrom(const char* value, size_t length);
    void readRemotePartyId(const char* value, size_t length);
    void readContact(const char* value, size_t length);
    void readSessionExpires(const char* value, size_t length);
    void readMinSe(const char* value, size_t length);
    void readSupported(const char* value, size_t length);
    void readRequire(const char* value, size_t length);
    void readExpires(const char* value, size_t length);
    void readUserAgent(const char* value, size_t length);
    void readAccept(const char* value, size_t length);
    void readSessionId(const char* value, size_t length);
    void readCallInfo(const char* value, size_t length);
    void readReferTo(const char* value, size_t length);
    void readReferredBy(const char* value, size_t length);
    void readEvent(const char* value, size_t length);
    void readLocus(const char* value, size_t length);
    void readAllow(const char* value, size_t length);
    void readRecordRoute(const char* value, size_t length);
    void readMsFocusUri(const char* value, size_t length);
    void readNtE164Clid(const char* value, size_t length);
    void readMsCallSource(const char* value, size_t length);
    void readMsDiagnostics(const char* value, size_t length);
    void readMsClientDiagnostics(const char* value, size_t length);
    void readMsConversationId(const char* value, size_t length);
    void readSubscriptionState(const char* value, size_t length);
    void readAuthenticationInfo(const char* value, size_t length);
    void readAuthorization(const char* value, size_t length);
    void readWwwAuthenticate(const char* value, size_t length);
    void readPAssertedIdentity(const char* value, size_t length);
    void readPPreferredIdentity(const char* value, size_t length);
    void readAvGlobalSessionId(const char* value, size_t length);
    void readMsMediationGenerated(const char* value, size_t length);
    void readMsTrunkingPeer(const char* value, size_t length);
    void readMsEdgeProxyMessageTrust(const char* value, size_t length);
    void readMsAssertedVerificationLevel(const char* value, size_t length);
    void readResourcePriority(const char* value, size_t length);
    void readAcceptResourcePriority(const char* value, size_t length);
    void readRSeq(const char* value, size_t length);
    void readRAck(const char* value, size_t length);
    void readDate(const char* value, size_t length);
    void readMsSender(const char* value, size_t length);

    void readDiagnostics(const char* value, size_t length, bool client);
    void readIdentity(IdentityValue* table, uint32_t* count, const char* value, size_t length, const char* name);
    void storeDisplayName(char* out, uint64_t* outLength, const NameAddrData& data);

    typedef void (SipParser::*FieldReader)(const char* value, size_t length);
    struct FieldRule
    {
        const char* name;
        uint32_t length;
        FieldReader reader;
    };
    static const FieldRule kFieldRules[];
    static const FieldRule kCompactRules[];

    MessageData* m_message;
    SipStack* m_stack;
    uint32_t m_startLineState;
    uint32_t m_crPending;
    uint32_t m_token2Start;
    uint32_t m_restStart;
    char* m_scratch;
    size_t m_scratchSize;
    size_t m_scratchWrite;
    // Header rules run since the record was last cleared: bit i is
    // kFieldRules[i], and kCompactRules[i] for the compact mask.
    uint64_t m_rulesRun;
    uint32_t m_compactRulesRun;
    size_t m_messageBytes = 0; // taken since the message began
    size_t m_failureOffset = 0;
    bool m_failureInHeaders = false;
};

} // namespace Sip
