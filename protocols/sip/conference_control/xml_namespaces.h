#pragma once
// Every XML namespace URI the conference-control bodies declare, in one place.

namespace ConferenceControl
{

struct XmlNamespaces
{
    static constexpr const char* kCccp = "urn:ietf:params:xml:ns:cccp";
    static constexpr const char* kConferenceInfo = "urn:ietf:params:xml:ns:conference-info";
    static constexpr const char* kConferenceInfoSeparator = "urn:ietf:params:xml:ns:conference-info-separator";
    static constexpr const char* kXmlSchemaInstance = "http://www.w3.org/2001/XMLSchema-instance";
    static constexpr const char* kXmlSchema = "http://www.w3.org/2001/XMLSchema";
    // Microsoft C3P extensions (prefix mscp).
    static constexpr const char* kMsCccpExtensions = "http://schemas.microsoft.com/rtc/2005/08/cccpextensions";
    // Microsoft conference-information extensions (prefix msci).
    static constexpr const char* kMsConfInfoExtensions = "http://schemas.microsoft.com/rtc/2005/08/confinfoextensions";
    // Second generation of the same (prefix msci2).
    static constexpr const char* kMsConfInfoExtensions2008 =
        "http://schemas.microsoft.com/rtc/2008/12/confinfoextensions";
    // Declared by getConference requests as mcsi and never used by them.
    static constexpr const char* kMsConfInfoExtensionsRc = "http://schemas.microsoft.com/rc/2005/08/confinfoextensions";
    // Common MCU extensions (prefix msmcu).
    static constexpr const char* kMsCommonMcuExtensions =
        "http://schemas.microsoft.com/rtc/2009/03/commonmcuextensions";
};

} // namespace ConferenceControl
