// The C3P body writer: requests of a conference client, responses and the
// mcus-info notification of a conferencing unit. Texts of the message are
// XML-escaped; many come from received messages.

#include "common/text_utils/text_writer.h"
#include "protocols/sip/conference_control/c3p_message.h"
#include "protocols/sip/conference_control/xml_namespaces.h"

namespace C3p
{

namespace
{

using ConferenceControl::XmlNamespaces;

// Written back to back with kSeparatorClose, so every use yields an empty separator element;
// writeModifyEndpointRequest writes its own self-closing form instead.
const char* const kSeparatorOpen = "<cis:separator xmlns:cis=\"urn:ietf:params:xml:ns:conference-info-separator\">";
const char* const kSeparatorClose = "</cis:separator>";

// Copies text as is with no escaping, so it is used only for fixed markup and never for message
// fields.
void put(TextWriter* out, const char* text)
{
    out->stringCopyTerminated(text);
}

// Each value that may come from a received message goes through here, so quotes, angle brackets
// and ampersands in it cannot end an attribute or open an element.
void escaped(TextWriter* out, const char* text)
{
    out->writeAsEscapedXml(text);
}

// before + escaped value + after
void wrap(TextWriter* out, const char* before, const char* value, const char* after)
{
    put(out, before);
    escaped(out, value);
    put(out, after);
}

// xmlns:prefix="uri" (xmlns="uri" for a null prefix)
void declare(TextWriter* out, const char* prefix, const char* uri)
{
    // The uri is printed unescaped; every caller passes an XmlNamespaces constant, never message
    // text. Example: declare(out, "msci", uri) gives xmlns:msci="uri", and declare(out, nullptr,
    // uri) makes uri the default namespace of the element being opened.
    if (prefix)
        out->printf("xmlns:%s=\"%s\"", prefix, uri);
    else
        out->printf("xmlns=\"%s\"", uri);
}

// Returns false only for ROLE_NONE, so callers can stop before closing ci:roles; attendee and
// presenter each write one entry.
bool writeRoleEntry(TextWriter* out, uint32_t role)
{
    if (role == ROLE_NONE)
        return false;
    if (role == ROLE_ATTENDEE)
        put(out, "<ci:entry>attendee</ci:entry>");
    else if (role == ROLE_PRESENTER)
        put(out, "<ci:entry>presenter</ci:entry>");
    return true;
}

// The conference key comes from m->to and the user entity from m->from. A missing role or an empty
// endpoint entity returns false after part of the element has been written, and that partial text
// stays in out.
bool writeAddUserRequest(TextWriter* out, const Message* m)
{
    const AddUserData& d = m->data.addUser;
    put(out, "<addUser>");
    wrap(out, "<conferenceKeys confEntity=\"", m->to, "\" />");
    put(out, "<ci:user xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" ");
    wrap(out, "entity=\"", m->from, "\">");
    put(out, "<ci:roles>");
    if (!writeRoleEntry(out, d.role))
        return false;
    put(out, "</ci:roles>");
    if (d.endpointEntity[0] == '\0')
        return false;
    wrap(out, "<ci:endpoint entity=\"", d.endpointEntity, "\" ");
    declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
    put(out, " >");
    // A lobby-capable client sends a clientInfo block (an empty separator, then lobby-capable
    // true) instead of ci:joining-method, so the two never appear together.
    if (d.joiningMethod == JOINING_METHOD_LOBBY_CAPABLE)
    {
        put(out, "<msci:clientInfo>");
        put(out, kSeparatorOpen);
        put(out, kSeparatorClose);
        put(out, "<msci2:lobby-capable ");
        declare(out, "msci2", XmlNamespaces::kMsConfInfoExtensions2008);
        put(out, ">true</msci2:lobby-capable></msci:clientInfo>");
    }
    else
    {
        put(out, "<ci:joining-method>");
        // The check comes after ci:joining-method is opened, so a false return leaves that element
        // open in out.
        if (d.joiningMethod == JOINING_METHOD_NONE)
            return false;
        if (d.joiningMethod == JOINING_METHOD_DIALED_IN)
            put(out, "dialed-in");
        else if (d.joiningMethod == JOINING_METHOD_DIALED_OUT)
            put(out, "dialed-out");
        put(out, "</ci:joining-method>");
    }
    put(out, "</ci:endpoint></ci:user></addUser>");
    return true;
}

void writeAddConferenceRequest(TextWriter* out, const Message* m)
{
    const AddConferenceData& d = m->data.addConference;
    // Indexed by d.admissionPolicy: 1 writes closedAuthenticated, while 5 fails the bound check
    // below and writes unknown rather than reading past the array.
    static const char* const policies[] = {"openAuthenticated", "closedAuthenticated", "anonymous"};
    // The entity attribute is always empty here; the conference is named only by
    // msci:conference-id further down.
    put(out, "<addConference><ci:conference-info xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" entity=\"\" ");
    declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
    put(out, "><ci:conference-description>");
    wrap(out, "<msci:conference-id>", d.conferenceId, "</msci:conference-id>");
    out->printf("<msci:admission-policy>%s</msci:admission-policy>",
                d.admissionPolicy < 3 ? policies[d.admissionPolicy] : "unknown");
    put(out, kSeparatorOpen);
    put(out, kSeparatorClose);
    put(out, "<msci:pstn-access></msci:pstn-access>");
    put(out, kSeparatorOpen);
    put(out, kSeparatorClose);
    // autopromote and serverMode are printed as unsigned decimals, with no range check, and
    // pstnLobbyBypass as true or false.
    out->printf("<msci:autopromote>%u</msci:autopromote>", d.autopromote);
    out->printf("<msci:pstn-lobby-bypass>%s</msci:pstn-lobby-bypass>", d.pstnLobbyBypass ? "true" : "false");
    out->printf("<msci:server-mode>%u</msci:server-mode>", d.serverMode);
    put(out, "</ci:conference-description><ci:conference-state>"
             "<locked xmlns=\"urn:ietf:params:xml:ns:conference-info\">false</locked></ci:conference-state>"
             "<msci:conference-view><msci:entity-view entity=\"chat\" /><msci:entity-view entity=\"audio-video\" />"
             "<msci:entity-view entity=\"applicationsharing\" /><msci:entity-view entity=\"data-conf\" />"
             "</msci:conference-view></ci:conference-info></addConference>");
}

// Writes three escaped key attributes, each with a leading space, so the caller must have just
// written the element name and must close the tag afterwards.
void writeKeys(TextWriter* out, const char* confEntity, const char* userEntity, const char* endpointEntity)
{
    wrap(out, " confEntity=\"", confEntity, "\"");
    wrap(out, " userEntity=\"", userEntity, "\"");
    wrap(out, " endpointEntity=\"", endpointEntity, "\"");
}

void writeModifyEndpointRequest(TextWriter* out, const Message* m)
{
    const ModifyEndpointData& d = m->data.modifyEndpoint;
    put(out, "<modifyEndpoint><endpointKeys");
    writeKeys(out, d.confEntity, d.userEntity, d.endpointEntity);
    put(out, " /><ci:endpoint xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\"");
    wrap(out, " entity=\"", d.endpointEntity, "\"");
    // With client recording set, the endpoint gets a body of two empty separators followed by
    // msci:client-recording. Otherwise it is closed as an empty element, so the msci namespace is
    // declared only when it is used.
    if (d.clientRecording)
    {
        put(out, ">");
        for (int i = 0; i < 2; ++i)
            put(out, "<cis:separator xmlns:cis=\"urn:ietf:params:xml:ns:conference-info-separator\" />");
        put(out, "<msci:client-recording ");
        declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
        put(out, " /></ci:endpoint>");
    }
    else
    {
        put(out, " />");
    }
    put(out, "</modifyEndpoint>");
}

void writeModifyEndpointMediaRequest(TextWriter* out, const Message* m)
{
    const ModifyEndpointMediaData& d = m->data.modifyEndpointMedia;
    // mcuUri is written as an mscp-prefixed attribute before the mscp declaration on the same
    // element; XML allows that order.
    wrap(out, "<modifyEndpointMedia mscp:mcuUri=\"", d.mcuUri, "\" ");
    declare(out, "mscp", XmlNamespaces::kMsCccpExtensions);
    put(out, ">\r\n<mediaKeys");
    writeKeys(out, d.confEntity, d.userEntity, d.endpointEntity);
    // The media key id is fixed at 1 to match id="1" on the ci:media element below.
    put(out, " mediaId=\"1\"/>");
    // Only these two modes produce a ci:media element. Any other mode leaves just the keys, so the
    // request carries no media change.
    if (d.mediaMode == MEDIA_MODE_SENDRECV_BLOCKED || d.mediaMode == MEDIA_MODE_RECVONLY_UNBLOCKED)
    {
        // The status and the filter change together: SENDRECV_BLOCKED writes sendrecv with block,
        // and RECVONLY_UNBLOCKED writes recvonly with unblock.
        const bool blocked = d.mediaMode == MEDIA_MODE_SENDRECV_BLOCKED;
        put(out, "<ci:media xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" id=\"1\">"
                 "<ci:type>audio</ci:type>");
        out->printf("<ci:status>%s</ci:status><media-ingress-filter ", blocked ? "sendrecv" : "recvonly");
        // A null prefix makes the unprefixed media-ingress-filter element belong to the extensions
        // namespace.
        declare(out, nullptr, XmlNamespaces::kMsConfInfoExtensions);
        out->printf(">%s</media-ingress-filter></ci:media>", blocked ? "block" : "unblock");
    }
    put(out, "</modifyEndpointMedia>");
}

void writeModifyConferenceRequest(TextWriter* out, const Message* m)
{
    const ModifyConferenceData& d = m->data.modifyConference;
    put(out, "<modifyConference ");
    declare(out, "mscp", XmlNamespaces::kMsCccpExtensions);
    wrap(out, " mscp:mcuUri=\"", d.mcuUri, "\">");
    wrap(out, "<conference-info xmlns=\"urn:ietf:params:xml:ns:conference-info\" entity=\"", d.confEntity,
         "\" state=\"partial\">");
    put(out, "<msci:conference-view ");
    declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
    put(out, " xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" ci:state=\"partial\">");
    // The entity-view is named by d.mcuUri, the same value written in the mscp:mcuUri attribute of
    // the root.
    wrap(out, "<msci:entity-view ci:state=\"partial\" entity=\"", d.mcuUri, "\">");
    put(out, "<msci:entity-state><msci:mediaFiltersRules>");
    // BLOCK_ATTENDEES lets presenters change their own filters but not default users, and starts
    // both roles blocked. UNBLOCK lets both change filters and starts both unblocked. Any other
    // mode leaves mediaFiltersRules empty.
    if (d.filtersMode == FILTERS_MODE_BLOCK_ATTENDEES || d.filtersMode == FILTERS_MODE_UNBLOCK)
    {
        const bool block = d.filtersMode == FILTERS_MODE_BLOCK_ATTENDEES;
        const char* mayModify = "<msci:mayModifyOwnFilters><msci:role>%s</msci:role><msci:value>%s</msci:value>"
                                "</msci:mayModifyOwnFilters>";
        const char* initial = "<msci:initialFilters><msci:role>%s</msci:role><msci:ingressFilter>%s"
                              "</msci:ingressFilter></msci:initialFilters>";
        out->printf(mayModify, "presenter", "true");
        out->printf(mayModify, "default", block ? "false" : "true");
        out->printf(initial, "presenter", block ? "block" : "unblock");
        out->printf(initial, "default", block ? "block" : "unblock");
    }
    put(out, "</msci:mediaFiltersRules></msci:entity-state></msci:entity-view></msci:conference-view>"
             "</conference-info></modifyConference>");
}

bool writeRequest(TextWriter* out, const Message* m)
{
    // The request's to and from come straight from the message and are escaped; requestId is
    // printed as an unsigned decimal.
    wrap(out, "<request C3PVersion=\"1\" to=\"", m->to, "\" ");
    wrap(out, "from=\"", m->from, "\" ");
    out->printf("requestId=\"%u\" ", m->requestId);
    put(out, "xmlns=\"urn:ietf:params:xml:ns:cccp\" xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" >\r\n");
    switch (m->method)
    {
    case METHOD_ADD_USER:
        if (!writeAddUserRequest(out, m))
            return false;
        break;
    case METHOD_ADD_CONFERENCE:
        writeAddConferenceRequest(out, m);
        break;
    // The key is an msci-prefixed attribute, so its namespace is declared on conferenceKeys
    // itself.
    case METHOD_DELETE_CONFERENCE:
        // The msci prefix of the key is declared where it is used, so the
        // request stays namespace well-formed.
        put(out, "<deleteConference><conferenceKeys ");
        declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
        wrap(out, " msci:conference-id=\"", m->data.deleteConference.conferenceId, "\"/></deleteConference>");
        break;
    case METHOD_GET_AVAILABLE_MCU_TYPES:
    {
        put(out, "<getAvailableMcuTypes ");
        const uint32_t mode = m->data.getAvailableMcuTypes.serverMode;
        // Only server modes 13 and 14 are accepted. Any other value returns false after the
        // element name has been written, and no server-mode attribute is written.
        if (mode != 13 && mode != 14)
            return false;
        out->printf("server-mode=\"%u\" />", mode);
        break;
    }
    case METHOD_GET_CONFERENCE:
        put(out, "<getConference ");
        declare(out, "mcsi", XmlNamespaces::kMsConfInfoExtensionsRc);
        // The conference to fetch is named by m->to, the same value as the request's to attribute.
        wrap(out, "><conferenceKeys confEntity=\"", m->to, "\" /></getConference>");
        break;
    case METHOD_GET_ENCRYPTION_KEY:
        put(out, "<getEncryptionKey/>");
        break;
    case METHOD_MODIFY_ENDPOINT:
        writeModifyEndpointRequest(out, m);
        break;
    case METHOD_MODIFY_ENDPOINT_MEDIA:
        writeModifyEndpointMediaRequest(out, m);
        break;
    case METHOD_MODIFY_CONFERENCE:
        writeModifyConferenceRequest(out, m);
        break;
    case METHOD_PING:
        put(out, "<ping />");
        break;
    case METHOD_RESOLVE_CONFERENCE:
        put(out, "<resolveConference>\r\n");
        // An empty meeting id returns false after resolveConference has been opened.
        if (m->data.resolveConference.pstnMeetingId[0] == '\0')
            return false;
        wrap(out, "<pstn-meeting-id>", m->data.resolveConference.pstnMeetingId, "</pstn-meeting-id>\r\n");
        put(out, "</resolveConference>");
        break;
    // A method that has no request form returns false; by then the root element has already been
    // written.
    default:
        return false;
    }
    put(out, "</request>");
    return true;
}

// A failure response carries only a reason attribute. REASON_CONFERENCE_DOES_NOT_EXIST writes
// conferenceDoesNotExist, and reason values 0 and 2 write otherFailure.
bool writeAddUserResponse(TextWriter* out, const Message* m)
{
    const AddUserData& d = m->data.addUser;
    if (m->code == CODE_FAILURE)
    {
        put(out, "<addUser reason=\"");
        if (d.reason == REASON_CONFERENCE_DOES_NOT_EXIST)
            put(out, "conferenceDoesNotExist");
        else if (d.reason == 0 || d.reason == 2)
            put(out, "otherFailure");
        put(out, "\"/>");
        return true;
    }
    put(out, "<addUser>");
    wrap(out, "<conferenceKeys confEntity=\"", d.confEntity, "\" />");
    wrap(out, "<ci:user entity=\"", d.userEntity, "\">");
    if (d.displayText[0])
        wrap(out, "<ci:display-text>", d.displayText, "</ci:display-text>");
    put(out, "<ci:roles>");
    if (!writeRoleEntry(out, d.role))
        return false;
    put(out, "</ci:roles>");
    if (d.endpointEntity[0] == '\0')
        return false;
    wrap(out, "<ci:endpoint entity=\"", d.endpointEntity, "\" ");
    // The msci prefix is bound on the response root by writeResponse, so this function relies on
    // being called from there.
    wrap(out, "msci:endpoint-uri=\"", d.endpointUri, "\" >");
    put(out, "<ci:joining-method>");
    // Unlike the request form, a lobby-capable joining method has no response encoding and returns
    // false.
    if (d.joiningMethod == JOINING_METHOD_NONE || d.joiningMethod == JOINING_METHOD_LOBBY_CAPABLE)
        return false;
    if (d.joiningMethod == JOINING_METHOD_DIALED_IN)
        put(out, "dialed-in");
    else if (d.joiningMethod == JOINING_METHOD_DIALED_OUT)
        put(out, "dialed-out");
    put(out, "</ci:joining-method></ci:endpoint></ci:user>");
    // connection-info is written only when at least one of the two URIs is set, and each entry
    // appears only if its own URI is non-empty.
    if (d.mcuServerUri[0] || d.mcuConferenceUri[0])
    {
        put(out, "<connection-info ");
        declare(out, nullptr, XmlNamespaces::kMsCccpExtensions);
        put(out, ">");
        if (d.mcuServerUri[0])
            wrap(out, "<entry><key>mcu-server-uri</key><value>", d.mcuServerUri, "</value></entry>");
        if (d.mcuConferenceUri[0])
            wrap(out, "<entry><key>mcu-conference-uri</key><value>", d.mcuConferenceUri, "</value></entry>");
        put(out, "</connection-info>");
    }
    put(out, "</addUser>");
    return true;
}

// The root declares every namespace prefix the response bodies use (ci, mscp, msci, msci2, cis),
// so the per-method writers can use those prefixes without declaring them.
bool writeResponse(TextBuffer<char>* out, const Message* m)
{
    put(out, "<response ");
    declare(out, "xsi", XmlNamespaces::kXmlSchemaInstance);
    put(out, " ");
    declare(out, "xsd", XmlNamespaces::kXmlSchema);
    out->printf(" requestId=\"%u\" C3PVersion=\"1\" ", m->requestId);
    wrap(out, "from=\"", m->from, "\" ");
    wrap(out, "to=\"", m->to, "\" ");
    put(out, "code=\"");
    // CODE_NONE returns false with code=" still open.
    switch (m->code)
    {
    case CODE_NONE:
        return false;
    case CODE_SUCCESS:
        put(out, "success");
        break;
    case CODE_PENDING:
        put(out, "pending");
        break;
    case CODE_FAILURE:
        put(out, "failure");
        break;
    default:
        break;
    }
    put(out, "\" xmlns=\"urn:ietf:params:xml:ns:cccp\" xmlns:ci=\"urn:ietf:params:xml:ns:conference-info\" ");
    declare(out, "mscp", XmlNamespaces::kMsCccpExtensions);
    put(out, " ");
    declare(out, "msci", XmlNamespaces::kMsConfInfoExtensions);
    put(out, " ");
    declare(out, "msci2", XmlNamespaces::kMsConfInfoExtensions2008);
    put(out, " xmlns:cis=\"urn:ietf:params:xml:ns:conference-info-separator\" >\r\n");

    switch (m->method)
    {
    case METHOD_ADD_USER:
        if (!writeAddUserResponse(out, m))
            return false;
        break;
    case METHOD_ADD_CONFERENCE:
    {
        const AddConferenceData& d = m->data.addConference;
        put(out, "<addConference");
        if (d.conferenceInstance[0])
            wrap(out, " mscp:conferenceInstance=\"", d.conferenceInstance, "\" ");
        put(out, ">");
        // The conference information has to be present and has to write successfully; otherwise
        // false is returned with addConference still open.
        if (d.conferenceInfo == nullptr || !Rfc4575::writeConferenceInfoData(out, d.conferenceInfo))
            return false;
        put(out, "</addConference>");
        break;
    }
    case METHOD_DELETE_CONFERENCE:
        // Only success and failure have a form; a pending or other code returns false.
        if (m->code == CODE_SUCCESS)
        {
            put(out, "<deleteConference/>");
        }
        else if (m->code == CODE_FAILURE)
        {
            put(out, "<deleteConference reason=\"");
            if (m->data.deleteConference.reason == REASON_NONE)
                return false;
            if (m->data.deleteConference.reason == REASON_CONFERENCE_DOES_NOT_EXIST)
                put(out, "conferenceDoesNotExist");
            put(out, "\"/>");
        }
        else
        {
            return false;
        }
        break;
    case METHOD_GET_AVAILABLE_MCU_TYPES:
    {
        // Bit n of mcuTypes selects types[n]: mcuTypes 0x5 writes audio-video and then meeting.
        // Bits above 7 are never tested.
        static const char* const types[] = {"audio-video",        "chat",         "meeting",     "data-conf",
                                            "phone-conf",         "applicationsharing", "web-internal",
                                            "web-external"};
        put(out, "<getAvailableMcuTypes><mcu-types>");
        for (uint32_t bit = 0; bit < 8; ++bit)
            if (m->data.getAvailableMcuTypes.mcuTypes & (1u << bit))
                out->printf("<mcu-type>%s</mcu-type>", types[bit]);
        put(out, "</mcu-types></getAvailableMcuTypes>");
        break;
    }
    case METHOD_GET_CONFERENCE:
    {
        const GetConferenceData& d = m->data.getConference;
        // Failure writes only the reason. Reason 0 is written as otherFailure, the same as
        // REASON_OTHER_FAILURE.
        if (m->code == CODE_FAILURE)
        {
            put(out, "<getConference reason=\"");
            if (d.reason == 0 || d.reason == REASON_OTHER_FAILURE)
                put(out, "otherFailure");
            else if (d.reason == REASON_CONFERENCE_DOES_NOT_EXIST)
                put(out, "conferenceDoesNotExist");
            else if (d.reason == REASON_INVALID_ENCRYPTION_KEY)
                put(out, "invalidEncryptionKey");
            put(out, "\"/>\r\n");
        }
        else
        {
            put(out, "<getConference>\r\n");
            if (d.conferenceInfo == nullptr || !Rfc4575::writeConferenceInfoData(out, d.conferenceInfo))
                return false;
            put(out, "</getConference>\r\n");
        }
        break;
    }
    case METHOD_PING:
        put(out, "<ping />");
        break;
    default:
        return false;
    }
    put(out, "</response>");
    return true;
}

// The entry entity is the sender's own from value. The method is checked only after the root start
// tag has been written, so a false return leaves that partial text in out.
bool writeNotification(TextWriter* out, const Message* m)
{
    put(out, "<notify ");
    declare(out, "xsi", XmlNamespaces::kXmlSchemaInstance);
    put(out, " ");
    declare(out, "xsd", XmlNamespaces::kXmlSchema);
    put(out, " C3PVersion=\"1\" ");
    wrap(out, "to=\"", m->to, "\" ");
    wrap(out, "from=\"", m->from, "\" ");
    wrap(out, "notificationId=\"", m->notificationId, "\" ");
    put(out, "xmlns=\"urn:ietf:params:xml:ns:cccp\">");
    if (m->method != METHOD_MCUS_INFO)
        return false;
    wrap(out, "<mcus-info><entry entity=\"", m->from, "\">");
    put(out, "<status>normal</status><modality>audio-video</modality>");
    wrap(out, "<vendor>", m->data.mcusInfo.vendor, "</vendor>");
    put(out, "</entry></mcus-info></notify>");
    return true;
}

} // namespace

// The XML declaration comes first, then the writer is chosen by message type. Each writer's result
// is returned unchanged, so false means out holds an incomplete body.
bool writeMessage(TextBuffer<char>* out, const Message* message)
{
    put(out, "<?xml version=\"1.0\" encoding=\"utf-8\"?>");
    switch (message->type)
    {
    case TYPE_REQUEST:
        return writeRequest(out, message);
    case TYPE_RESPONSE:
        return writeResponse(out, message);
    case TYPE_NOTIFY:
        return writeNotification(out, message);
    default:
        return false;
    }
}

} // namespace C3p
