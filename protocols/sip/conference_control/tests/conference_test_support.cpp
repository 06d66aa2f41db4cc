/*
 * Holds the two sample conference-info documents the tests parse, and builds describe(), which
 * turns a parsed ConferenceInfoData into text so that two records can be compared with one string
 * equality. describe writes the root attributes first, then the description with its URI tables,
 * then the users, the trusted entities and the view entities in list order. describeUser is shared
 * by the user and trusted-entity lists, so both print in the same layout. Some fields only mean
 * something behind a presence flag or a media type; these print as 0 when that flag or type is
 * absent, so leftover values cannot make two equal records compare unequal.
 */
#include "protocols/sip/conference_control/tests/conference_test_support.h"

#include <sstream>

namespace conference_test
{

using namespace Rfc4575;

// The sample document of RFC 4575. It has two full users, each with one endpoint that carries one
// audio media entry, and a single service URI whose purpose is web-page. It has no trusted
// entities and no conference view. Because it has no server-mode element, it also exercises the
// default server mode.
const char* const kRfcExample = R"(<?xml version="1.0" encoding="UTF-8"?>
<conference-info
 xmlns="urn:ietf:params:xml:ns:conference-info"
 entity="sips:conf233@example.com"
 state="full" version="1">
  <!--
    CONFERENCE INFO
  -->
  <conference-description>
    <subject>Agenda: This month's goals</subject>
    <service-uris>
      <entry>
        <uri>http://sharepoint/salesgroup/</uri>
        <purpose>web-page</purpose>
      </entry>
    </service-uris>
    <maximum-user-count>50</maximum-user-count>
  </conference-description>
  <!--
    CONFERENCE STATE
  -->
  <conference-state>
    <user-count>33</user-count>
  </conference-state>
  <!--
    USERS
  -->
  <users>
    <user entity="sip:bob@example.com" state="full">
      <display-text>Bob Hoskins</display-text>
      <!--
        ENDPOINTS
      -->
      <endpoint entity="sip:bob@pc33.example.com">
        <display-text>Bob's Laptop</display-text>
        <status>disconnected</status>
        <disconnection-method>departed</disconnection-method>
        <disconnection-info>
          <when>2005-03-04T20:00:00Z</when>
          <reason>bad voice quality</reason>
          <by>sip:mike@example.com</by>
        </disconnection-info>
        <!--
          MEDIA
        -->
        <media id="1">
          <display-text>main audio</display-text>
          <type>audio</type>
          <label>34567</label>
          <src-id>432424</src-id>
          <status>sendrecv</status>
        </media>
      </endpoint>
    </user>
    <!--
      USER
    -->
    <user entity="sip:alice@example.com" state="full">
      <display-text>Alice</display-text>
      <!--
        ENDPOINTS
      -->
      <endpoint entity="sip:4kfk4j392jsu@example.com;grid=433kj4j3u">
        <status>connected</status>
        <joining-method>dialed-out</joining-method>
        <joining-info>
          <when>2005-03-04T20:00:00Z</when>
          <by>sip:mike@example.com</by>
        </joining-info>
        <!--
          MEDIA
        -->
        <media id="1">
          <type>audio</type>
          <label>34567</label>
          <src-id>534232</src-id>
          <status>sendrecv</status>
        </media>
      </endpoint>
    </user>
  </users>
</conference-info>
)";

// A document that uses the msci-prefixed extensions. It has a static root at version 3 and display
// text with escaped characters. It has two conference URIs, one service URI, an organizer, a
// conference id, an expiry time, server mode 14 and an admission policy. It has a user whose
// audio-video endpoint holds two media entries, a partial user, one trusted entity, and a
// conference view with an audio-video entity and a chat entity. The session-id comes after the
// applicationsharing type, which is the order the parser needs in order to keep it.
const char* const kExtensionsExample = R"(<?xml version="1.0" encoding="utf-8"?>
<conference-info xmlns="urn:ietf:params:xml:ns:conference-info"
  xmlns:msci="http://schemas.microsoft.com/rtc/2005/08/confinfoextensions"
  entity="sip:org@example.com;gruu;opaque=app:conf:focus:id:K7Q2" state="full" version="3" static="true">
  <conference-description>
    <display-text>Weekly &amp; review &lt;team&gt;</display-text>
    <subject>Plans</subject>
    <free-text>ignored</free-text>
    <conf-uris>
      <entry><uri>sip:org@example.com;gruu;opaque=app:conf:audio-video:id:K7Q2</uri><display-text>av</display-text><purpose>audio-video</purpose></entry>
      <entry><uri>sip:org@example.com;gruu;opaque=app:conf:chat:id:K7Q2</uri><purpose>chat</purpose></entry>
    </conf-uris>
    <service-uris>
      <entry><uri>sip:proxy.example.com;transport=tls</uri><purpose>ms-sip-outbound-proxy</purpose></entry>
    </service-uris>
    <maximum-user-count>250</maximum-user-count>
    <msci:organizer>
      <msci:entity>sip:org@example.com</msci:entity>
      <msci:display-name>Orla Ganiser</msci:display-name>
    </msci:organizer>
    <msci:conference-id>K7Q2</msci:conference-id>
    <msci:expiry-time>2030-01-02T03:04:05Z</msci:expiry-time>
    <msci:server-mode>14</msci:server-mode>
    <msci:admission-policy>openAuthenticated</msci:admission-policy>
  </conference-description>
  <users state="full">
    <user entity="sip:pat@example.com" state="full">
      <display-text>Pat</display-text>
      <roles><entry>presenter</entry></roles>
      <endpoint entity="{A1}" msci:session-type="audio-video" state="full"
                msci:endpoint-uri="sip:pat@example.com;gruu;opaque=user:epid:X">
        <status>connected</status>
        <msci:client-recording/>
        <media id="7">
          <type>applicationsharing</type>
          <msci:session-id>4242</msci:session-id>
          <label>applicationsharing</label>
          <status>sendonly</status>
          <msci:media-source-id>99</msci:media-source-id>
          <msci:source-name>main-video</msci:source-name>
        </media>
        <media id="8"><type>video</type><status>recvonly</status></media>
      </endpoint>
    </user>
    <user entity="sip:sam@example.com" state="partial">
      <roles><entry>attendee</entry></roles>
    </user>
  </users>
  <trusted-entities state="full">
    <user entity="sip:mcu@example.com" state="full"><display-text>unit</display-text></user>
  </trusted-entities>
  <msci:conference-view state="full">
    <msci:entity-view entity="sip:org@example.com;gruu;opaque=app:conf:audio-video:id:K7Q2" state="full">
      <msci:entity-state>
        <msci:media>
          <msci:entry>
            <msci:type>video</msci:type>
            <msci:video-mode>dominant-speaker-switched</msci:video-mode>
            <msci:intended-primary-presenter-source><msci:entry>sip:pat@example.com</msci:entry></msci:intended-primary-presenter-source>
          </msci:entry>
          <msci:entry><msci:type>audio</msci:type></msci:entry>
        </msci:media>
        <msci:multi-view-capable>true</msci:multi-view-capable>
        <msci:mediaFiltersRules>
          <msci:initialFilters><msci:role>Presenter</msci:role><msci:ingressFilter>UNBLOCK</msci:ingressFilter></msci:initialFilters>
          <msci:mayModifyOwnFilters><msci:role>default</msci:role><msci:value>false</msci:value></msci:mayModifyOwnFilters>
          <msci:type>Audio</msci:type>
        </msci:mediaFiltersRules>
      </msci:entity-state>
    </msci:entity-view>
    <msci:entity-view entity="sip:org@example.com;gruu;opaque=app:conf:chat:id:K7Q2" state="full">
      <msci:entity-state><msci:media><msci:entry><msci:type>video</msci:type></msci:entry></msci:media></msci:entity-state>
    </msci:entity-view>
  </msci:conference-view>
</conference-info>
)";

namespace
{

// Appends one line for the user and, indented below it, one line for each endpoint and each media
// entry. Only the first mediaCount slots of the media array are printed. The media id and
// media-source id print as 0 unless their presence flags are set, and the session id prints only
// for application-sharing media. This keeps meaningless slot contents out of the comparison.
void describeUser(std::ostringstream& s, const UserData* u)
{
    s << "  user " << u->entity << " state=" << u->state << " role=" << u->role << " display=" << u->displayText
      << "\n";
    for (const EndpointData* p : u->endpoints)
    {
        // mediaCount is cast to unsigned so that it prints as a number even if its type is a
        // character type.
        s << "    endpoint " << p->entity << " uri=" << p->endpointUri << " status=" << p->status
          << " session=" << p->sessionType << " state=" << p->state << " rec=" << p->clientRecording
          << " media=" << unsigned(p->mediaCount) << "\n";
        for (unsigned i = 0; i < p->mediaCount; ++i)
        {
            const EndpointDataMedia& m = p->media[i];
            s << "      media idp=" << m.idPresent << " id=" << (m.idPresent ? m.id : 0) << " type=" << m.type
              << " session=" << (m.type == ENDPOINT_MEDIA_TYPE_APPLICATION_SHARING ? m.sessionId : 0)
              << " status=" << m.status << " label=" << m.label << " source=" << m.sourceName
              << " msidp=" << m.mediaSourceIdPresent << " msid=" << (m.mediaSourceIdPresent ? m.mediaSourceId : 0)
              << "\n";
        }
    }
}

} // namespace

// Returns "(null)" for a null document, so a failed parse compares unequal to any parsed record
// instead of being dereferenced. A non-null document gives a root line, a description line, one
// line per conference and service URI, and then a header followed by entries for each of users,
// trusted entities and the view.
std::string describe(const ConferenceInfoData* doc)
{
    std::ostringstream s;
    if (doc == nullptr)
        return "(null)";
    // Presence flags print as 0 or 1 in front of their value, so the extensions example gives
    // "version=1/3" and a missing version gives "0/" followed by whatever the field holds.
    s << "entity=" << doc->entity << " state=" << doc->state << " version=" << doc->versionPresent << "/"
      << doc->version << " static=" << doc->isStatic << "\n";
    const ConferenceDescriptionData& d = doc->description;
    // The description fields are printed even when descriptionPresent is false, with the flag
    // shown first. The expiry time is forced to 0 when it is absent, so that an unset value never
    // differs between two parses.
    s << "description=" << doc->descriptionPresent << " subject=" << d.subject << " display=" << d.displayText
      << " id=" << d.conferenceId << " max=" << d.maximumUserCountPresent << "/" << d.maximumUserCount
      << " expiry=" << d.expiryTimePresent << "/" << (d.expiryTimePresent ? d.expiryTime : 0)
      << " mode=" << d.serverMode << " organizer=" << d.organizerPresent << "/" << d.organizerEntity << "/"
      << d.organizerDisplayName << " admission=" << d.admissionPolicy << "\n";
    // Only the counted entries are walked. The URI tables are fixed-size, and slots past the count
    // are never printed.
    for (unsigned i = 0; i < d.confUriCount; ++i)
        s << "  conf-uri " << d.confUris[i].uri << " " << d.confUris[i].purpose << "\n";
    for (unsigned i = 0; i < d.serviceUriCount; ++i)
        s << "  service-uri " << d.serviceUris[i].uri << " " << d.serviceUris[i].purpose << "\n";
    s << "users=" << doc->usersPresent << " state=" << doc->users.state << "\n";
    for (const UserData* u : doc->users.list)
        describeUser(s, u);
    s << "trusted=" << doc->trustedEntitiesPresent << " state=" << doc->trustedEntities.state << "\n";
    // Trusted entities reuse the user layout. Only the "trusted=" header above them tells them
    // apart from the user lines.
    for (const UserData* u : doc->trustedEntities.list)
        describeUser(s, u);
    s << "view=" << doc->viewPresent << " state=" << doc->view.state << "\n";
    for (const ConferenceViewEntityData* e : doc->view.list)
    {
        s << "  entity-view " << e->entity << " state=" << e->state << " type=" << e->type << "\n";
        // Only audio-video view entities print their media and filter rules. Other types, such as
        // the chat entity in the extensions example, print just the header line.
        if (e->type != VIEW_ENTITY_TYPE_AUDIO_VIDEO)
            continue;
        s << "    multi=" << e->multiViewCapable << " media=" << e->mediaCount << " rules=" << e->filtersRulesCount
          << "\n";
        for (unsigned i = 0; i < e->mediaCount; ++i)
            s << "    entry type=" << e->media[i].type << " mode=" << e->media[i].videoMode
              << " presenter=" << e->media[i].intendedPrimaryPresenterSource << "\n";
        for (unsigned i = 0; i < e->filtersRulesCount; ++i)
        {
            // Each rule set goes on one line: its audio value, then every initial filter and every
            // may-modify-own-filters pair as role/value numbers.
            const MediaFiltersRules& r = e->filtersRules[i];
            s << "    rules audio=" << r.audio;
            for (unsigned k = 0; k < r.initialFiltersCount; ++k)
                s << " initial=" << r.initialFilters[k].role << "/" << r.initialFilters[k].ingressFilter;
            for (unsigned k = 0; k < r.mayModifyOwnFiltersCount; ++k)
                s << " may=" << r.mayModifyOwnFilters[k].role << "/" << r.mayModifyOwnFilters[k].value;
            s << "\n";
        }
    }
    return s.str();
}

} // namespace conference_test
