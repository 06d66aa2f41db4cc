// The conference-info element placed inside C3P addConference and
// getConference responses. Prefixes ci and msci are declared by the enclosing
// response. Every text taken from the model is XML-escaped; a received
// document may carry any characters.

#include "common/text_utils/text_writer.h"
#include "protocols/sip/conference_control/rfc4575_conference_info.h"
#include "protocols/sip/conference_control/xml_namespaces.h"

namespace Rfc4575
{

namespace
{

using ConferenceControl::XmlNamespaces;

const char* purposeText(UriPurpose purpose)
{
    switch (purpose)
    {
    case URI_PURPOSE_AUDIO_VIDEO:
        return "audio-video";
    case URI_PURPOSE_APPLICATION_SHARING:
        return "applicationsharing";
    case URI_PURPOSE_CHAT:
        return "chat";
    case URI_PURPOSE_DATA_CONF:
        return "data-conf";
    case URI_PURPOSE_PHONE_CONF:
        return "phone-conf";
    case URI_PURPOSE_MS_SIP_OUTBOUND_PROXY:
        return "ms-sip-outbound-proxy";
    case URI_PURPOSE_MS_NOTIFICATION:
        return "ms-notification";
    default:
        return "";
    }
}

// "full", "partial" or "deleted"; anything else has an empty text.
const char* stateText(uint32_t state)
{
    switch (state)
    {
    case ELEMENT_STATE_FULL:
        return "full";
    case ELEMENT_STATE_PARTIAL:
        return "partial";
    case ELEMENT_STATE_DELETED:
        return "deleted";
    default:
        return "";
    }
}

// <tag>escaped text</tag>
void element(TextWriter* out, const char* tag, const char* text)
{
    out->printf("<%s>", tag);
    out->writeAsEscapedXml(text);
    out->printf("</%s>", tag);
}

// name="escaped value" followed by one space
void attribute(TextWriter* out, const char* name, const char* value)
{
    out->printf("%s=\"", name);
    out->writeAsEscapedXml(value);
    out->stringCopyTerminated("\" ");
}

bool writeDescription(TextWriter* out, const ConferenceDescriptionData& d)
{
    out->stringCopyTerminated("<ci:conference-description>");
    if (d.confUriCount > 0)
    {
        out->stringCopyTerminated("<ci:conf-uris ci:state=\"full\">");
        for (uint32_t i = 0; i < d.confUriCount && i < kMaxConfUris; ++i)
        {
            out->stringCopyTerminated("<ci:entry>");
            element(out, "ci:uri", d.confUris[i].uri);
            out->stringCopyTerminated("<ci:display-text>");
            if (!writeUriPurpose(out, d.confUris[i].purpose))
                return false;
            out->stringCopyTerminated("</ci:display-text><ci:purpose>");
            writeUriPurpose(out, d.confUris[i].purpose);
            out->stringCopyTerminated("</ci:purpose></ci:entry>");
        }
        out->stringCopyTerminated("</ci:conf-uris>");
    }
    if (d.organizerPresent)
    {
        out->stringCopyTerminated("<msci:organizer>");
        if (d.organizerEntity[0])
            element(out, "msci:entity", d.organizerEntity);
        if (d.organizerDisplayName[0])
            element(out, "msci:display-name", d.organizerDisplayName);
        out->stringCopyTerminated("</msci:organizer>");
    }
    if (d.subject[0])
        element(out, "ci:subject", d.subject);
    if (d.displayText[0])
        element(out, "ci:display-text", d.displayText);
    if (d.maximumUserCountPresent)
        out->printf("<ci:maximum-user-count>%u</ci:maximum-user-count>", d.maximumUserCount);
    if (d.conferenceId[0])
        element(out, "msci:conference-id", d.conferenceId);
    out->printf("<msci:server-mode>%u</msci:server-mode>", d.serverMode);
    out->stringCopyTerminated("<msci:admission-policy>");
    switch (d.admissionPolicy)
    {
    case ADMISSION_POLICY_CLOSED_AUTHENTICATED:
    case ADMISSION_POLICY_OPEN_AUTHENTICATED:
    case ADMISSION_POLICY_ANONYMOUS:
        out->stringCopyTerminated(admissionPolicyToString(d.admissionPolicy));
        break;
    case ADMISSION_POLICY_UNKNOWN:
        return false;
    default:
        break;
    }
    out->stringCopyTerminated("</msci:admission-policy>");
    if (d.serviceUriCount > 0)
    {
        out->stringCopyTerminated("<ci:service-uris>");
        for (uint32_t i = 0; i < d.serviceUriCount && i < kMaxServiceUris; ++i)
        {
            out->stringCopyTerminated("<ci:entry>");
            element(out, "ci:uri", d.serviceUris[i].uri);
            out->stringCopyTerminated("<ci:purpose>");
            if (!writeUriPurpose(out, d.serviceUris[i].purpose))
                return false;
            out->stringCopyTerminated("</ci:purpose><ci:display-text>");
            writeUriPurpose(out, d.serviceUris[i].purpose);
            out->stringCopyTerminated("</ci:display-text></ci:entry>");
        }
        out->stringCopyTerminated("</ci:service-uris>");
    }
    out->stringCopyTerminated("</ci:conference-description>");
    return true;
}

bool writeUser(TextWriter* out, const UserData* user)
{
    out->stringCopyTerminated("<ci:user ");
    attribute(out, "entity", user->entity);
    if (user->state == ELEMENT_STATE_NONE)
        return false;
    out->printf("state=\"%s\" >", stateText(user->state));
    if (user->displayText[0])
        element(out, "ci:display-text", user->displayText);
    out->stringCopyTerminated("<ci:roles><ci:entry>");
    switch (user->role)
    {
    case USER_ROLE_NONE:
        return false;
    case USER_ROLE_ATTENDEE:
        out->stringCopyTerminated("attendee");
        break;
    case USER_ROLE_PRESENTER:
        out->stringCopyTerminated("presenter");
        break;
    default:
        break;
    }
    out->stringCopyTerminated("</ci:entry></ci:roles>");
    for (const EndpointData* endpoint : user->endpoints)
    {
        out->stringCopyTerminated("<ci:endpoint ");
        attribute(out, "entity", endpoint->entity);
        out->stringCopyTerminated("ci:state=\"full\" msci:session-type=\"audio-video\" ");
        attribute(out, "msci:endpoint-uri", endpoint->endpointUri);
        out->stringCopyTerminated(" ><ci:status>connected</ci:status>"
                                  "<ci:joining-method>dialed-in</ci:joining-method></ci:endpoint>");
    }
    out->stringCopyTerminated("</ci:user>");
    return true;
}

} // namespace

bool writeUriPurpose(TextWriter* out, UriPurpose purpose)
{
    if (purpose == URI_PURPOSE_INVALID)
        return false;
    out->stringCopyTerminated(purposeText(purpose));
    return true;
}

bool writeUriPurposeString(char* out, unsigned size, UriPurpose purpose)
{
    TextBuffer<char> buffer(out, size);
    return writeUriPurpose(&buffer, purpose);
}

bool writeConferenceInfoData(TextBuffer<char>* out, const ConferenceInfoData* doc)
{
    out->stringCopyTerminated("<ci:conference-info ");
    attribute(out, "entity", doc->entity);
    if (doc->versionPresent)
        out->printf("version=\"%u\" ", doc->version);
    if (doc->state != ELEMENT_STATE_NONE)
        out->printf("state=\"%s\" ", stateText(doc->state));
    out->printf("xmlns=\"%s\" xmlns:msmcu=\"%s\" xmlns:cis=\"%s\" >", XmlNamespaces::kConferenceInfo,
                XmlNamespaces::kMsCommonMcuExtensions, XmlNamespaces::kConferenceInfoSeparator);

    if (doc->descriptionPresent && !writeDescription(out, doc->description))
        return false;

    if (doc->usersPresent)
    {
        out->stringCopyTerminated("<ci:users ");
        if (doc->users.state != ELEMENT_STATE_NONE)
            out->printf("state=\"%s\"", stateText(doc->users.state));
        out->stringCopyTerminated(" >");
        for (const UserData* user : doc->users.list)
            if (!writeUser(out, user))
                return false;
        out->stringCopyTerminated("</ci:users>");
    }

    if (doc->viewPresent)
    {
        if (doc->viewText)
            out->stringCopy(doc->viewText->getBuffer(), doc->viewText->getUsed());
        else
            out->stringCopyTerminated("<msci:conference-view ci:state=\"full\"></msci:conference-view>");
    }
    out->stringCopyTerminated("</ci:conference-info>");
    return true;
}

} // namespace Rfc4575
