// Media-level a= lines of BFCP, MESSAGE, applicationsharing, DTLS/SCTP and IX sections.

#include "common/text_utils/zq_string_utils.h"
#include "protocols/sdp/sdp_parser.h"
#include "protocols/sdp/sdp_parser_internal.h"
#include "protocols/sdp/sdp_text_tables.h"

namespace
{
// Collects the floorctrl roles for one line. bits starts from the section's existing floorControl,
// so each line adds roles to those already stored, and error records whether any word was not one
// of the three known roles.
struct FloorctrlContext
{
    uint32_t bits;
    bool error;
};

// Called once per space-separated word. For example, "c-only s-only" sets both the C_ONLY and
// S_ONLY bits, while "c-only x" also sets error.
void floorctrlSplitFn(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<FloorctrlContext*>(user);
    if (sdp_equals(item, length, SDP_LITERAL("c-only")))
        context->bits |= MediaDescription::BfcpProperties::FLOOR_CONTROL_C_ONLY;
    else if (sdp_equals(item, length, SDP_LITERAL("s-only")))
        context->bits |= MediaDescription::BfcpProperties::FLOOR_CONTROL_S_ONLY;
    else if (sdp_equals(item, length, SDP_LITERAL("c-s")))
        context->bits |= MediaDescription::BfcpProperties::FLOOR_CONTROL_C_S;
    else
        context->error = true;
}

// Sets bit i when the word is exactly kTypes[i], compared case-sensitively; the limit 5 is the
// table's length. For example, "text/plain image/gif" gives 1 | 4 = 5. Unknown types are skipped
// without any error.
void handleAcceptType(void* user, const char* item, uint32_t length, bool, bool)
{
    static const char* const kTypes[] = {"text/plain", "multipart/alternative", "image/gif", "text/rtf", "text/html"};
    for (uint32_t i = 0; i < 5; ++i)
        if (zq_string_compare_case_sensitive(item, length, kTypes[i]) == 0)
            *static_cast<uint32_t*>(user) |= 1u << i;
}

// index counts the words seen so far, and each of the first three words goes to its own field:
// port, then protocol, then streams.
struct SctpmapContext
{
    uint32_t index;
    uint32_t port;
    uint32_t protocol;
    uint32_t streams;
    bool error;
};

// Tracing "5000 webrtc-datachannel 1024" gives port 5000, protocol 1 and streams 1024, leaving
// index at 3. Any other protocol name gives 0, and words after the third only raise index.
void sctpmapSplitFn(void* user, const char* item, uint32_t length, bool, bool)
{
    auto* context = static_cast<SctpmapContext*>(user);
    uint32_t index = context->index++;
    if (index == 0)
        context->error |= !parseToUnsigned(&context->port, item, length, 10);
    else if (index == 1)
        context->protocol = sdp_equals(item, length, SDP_LITERAL("webrtc-datachannel")) ? 1 : 0;
    else if (index == 2)
        context->error |= !parseToUnsigned(&context->streams, item, length, 10);
}
}  // namespace

// Each SDP_TAKE that matches advances rest past its prefix, and the handler then reads the
// remainder. An attribute that matches no prefix is accepted without being stored.
bool SdpParser::handleMediaLevelAttributeForBfcp(const char* value, size_t length)
{
    MediaDescription::BfcpProperties& bfcp = m_currentMediaDescription->bfcpProperties;
    const char* rest = value;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "floorctrl:"))
        return handleBfcpFloorctrlParameters(rest, restLength);
    if (SDP_TAKE(rest, restLength, "confid:"))
    {
        if (parseToUnsigned(&bfcp.confId, rest, restLength, 10))
            return true;
        handleLogOutput("could not parse bfcp confid");
        return false;
    }
    if (SDP_TAKE(rest, restLength, "userid:"))
    {
        if (parseToUnsigned(&bfcp.userId, rest, restLength, 10))
            return true;
        handleLogOutput("could not parse bfcp userid");
        return false;
    }
    if (SDP_TAKE(rest, restLength, "floorid:"))
    {
        // For "floorid:2 mstrm:10", mstrm points at the space. floorId is read from "2", and
        // adding 7 (the length of " mstrm:") puts number at "10".
        const char* mstrm = zq_string_find(rest, static_cast<uint32_t>(restLength), " mstrm:");
        if (mstrm == nullptr)
        {
            handleLogOutput("No mstrm in floorid");
            return false;
        }
        if (!parseToUnsigned(&bfcp.floorId, rest, static_cast<size_t>(mstrm - rest), 10))
        {
            handleLogOutput("could not parse bfcp floorid");
            return false;
        }
        const char* number = mstrm + 7;
        if (!parseToUnsigned(&bfcp.mstrm, number, static_cast<size_t>(rest + restLength - number), 10))
        {
            handleLogOutput("could not parse bfcp mstrm");
            return false;
        }
        return true;
    }
    return true;
}

// All or nothing: the collected bits are written back only when every word was known, so a line
// with an unknown word leaves floorControl unchanged.
bool SdpParser::handleBfcpFloorctrlParameters(const char* value, size_t length)
{
    FloorctrlContext context{m_currentMediaDescription->bfcpProperties.floorControl, false};
    zq_string_separate(value, static_cast<uint32_t>(length), floorctrlSplitFn, &context, ' ', false);
    if (context.error)
        return false;
    m_currentMediaDescription->bfcpProperties.floorControl = context.bits;
    return true;
}

bool SdpParser::handleMediaLevelAttributeForMessage(const char* value, size_t length)
{
    const char* rest = value;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "accept-types:"))
        return handleAcceptTypesLine(rest, restLength);
    return true;
}

bool SdpParser::handleAcceptTypesLine(const char* value, size_t length)
{
    uint32_t& types = m_currentMediaDescription->messageProperties.acceptTypes;
    // Types are ORed straight into the section's field. The line is refused only when the field is
    // still 0 afterwards, so a line with no known type is accepted if an earlier line already
    // recorded one.
    zq_string_separate(value, static_cast<uint32_t>(length), handleAcceptType, &types, ' ', false);
    if (types == 0)
    {
        handleLogOutput("could not parse accept-types line");
        return false;
    }
    return true;
}

bool SdpParser::handleMediaLevelAttributeForApplicationSharing(const char* value, size_t length)
{
    const char* rest = value;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "x-applicationsharing-role:"))
        return handleApplicationSharingRoleLine(rest, restLength);
    if (SDP_TAKE(rest, restLength, "x-applicationsharing-session-id:"))
    {
        MediaDescription::ApplicationSharingProperties& sharing =
            m_currentMediaDescription->applicationSharingProperties;
        // The text after the prefix goes into the fixed-size field, and the field's size is passed
        // as the limit.
        zq_string_copy(sharing.sharingSessionId, sizeof(sharing.sharingSessionId), rest,
                       static_cast<uint32_t>(restLength));
        return true;
    }
    return true;
}

bool SdpParser::handleApplicationSharingRoleLine(const char* value, size_t length)
{
    uint32_t& role = m_currentMediaDescription->applicationSharingProperties.role;
    // Role 1 is sharer and role 2 is viewer. An unknown value leaves role as it was, so the line
    // is refused only when no role has been set for this section yet.
    if (sdp_equals(value, length, SDP_LITERAL("sharer")))
        role = 1;
    else if (sdp_equals(value, length, SDP_LITERAL("viewer")))
        role = 2;
    if (role == 0)
    {
        handleLogOutput("could not parse x-applicationsharing-role line");
        return false;
    }
    return true;
}

bool SdpParser::handleMediaLevelAttributeForDtlsSrtp(const char* value, size_t length)
{
    const char* rest = value;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "sctpmap:"))
        return handleSctpLine(rest, restLength);
    return true;
}

bool SdpParser::handleSctpLine(const char* value, size_t length)
{
    // The line needs at least three words, and its port must be one listed on the m= line, where
    // handleMediaLevelMediaLine filled sctpMaps. If no map has that port, the line is refused.
    SctpmapContext context{0, 0, 0, 0, false};
    zq_string_separate(value, static_cast<uint32_t>(length), sctpmapSplitFn, &context, ' ', false);
    if (context.error || context.index < 3)
        return false;
    MediaDescription::DtlsSctpProperties& sctp = m_currentMediaDescription->dtlsSctpProperties;
    for (uint32_t i = 0; i < sctp.numSctpMaps; ++i)
    {
        if (sctp.sctpMaps[i].port == context.port)
        {
            sctp.sctpMaps[i].protocol = context.protocol;
            sctp.sctpMaps[i].streams = context.streams;
            return true;
        }
    }
    return false;
}

bool SdpParser::handleMediaLevelAttributeForIx(const char* value, size_t length)
{
    const char* rest = value;
    size_t restLength = length;
    if (SDP_TAKE(rest, restLength, "ixmap:"))
        return handleIxMapLine(rest, restLength);
    return true;
}

bool SdpParser::handleIxMapLine(const char* value, size_t length)
{
    size_t space = sdp_find(value, length, ' ');
    uint8_t id = 0;
    // The id must parse as a decimal that fits in uint8_t, and a space must follow it. For
    // example, "3 ping" gives id 3 and type 0.
    if (space == length || !parseToUnsigned(&id, value, space, 10))
        return false;
    MediaDescription::IxProperties& ix = m_currentMediaDescription->ixProperties;
    // Once the table is full, further ixmap lines are accepted but not stored.
    if (ix.numIxMaps >= MediaDescription::MAX_IX_MAPS)
        return true;
    const char* name = value + space + 1;
    uint32_t nameLength = static_cast<uint32_t>(length - space - 1);
    uint32_t type = 0;
    // Names are matched as case-insensitive substrings, in the order ping, xccp, genericmsg. A
    // name that contains none of these is accepted but not stored.
    if (zq_string_find_insensitive(name, nameLength, "ping") != nullptr)
        type = 0;
    else if (zq_string_find_insensitive(name, nameLength, "xccp") != nullptr)
        type = 1;
    else if (zq_string_find_insensitive(name, nameLength, "genericmsg") != nullptr)
        type = 2;
    else
        return true;
    ix.ixMaps[ix.numIxMaps].id = id;
    ix.ixMaps[ix.numIxMaps].type = type;
    ++ix.numIxMaps;
    return true;
}
