/*
 * Tests the record model directly. It checks creation through the module allocator with per-type
 * allocation tags and the created/destroyed counters, null results when allocation fails, and the
 * text forms of the enumerations. It also checks visitor walks over users and trusted entities,
 * including visitors that destroy the record they are visiting, and the debug dump sent to the
 * fixture's logger. The records form a tree rooted at ConferenceInfoData, and destroying the root
 * releases everything under it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocols/sip/conference_control/tests/conference_test_support.h"

using namespace Rfc4575;
using namespace conference_test;

namespace
{

class Rfc4575ModelTest : public ModuleFixture
{
};

TEST_F(Rfc4575ModelTest, RecordsCarryTheirTagsAndAreCounted)
{
    unsigned created0 = 0;
    unsigned destroyed0 = 0;
    // The counters are read before and after, because other tests may already have moved them.
    getStats(&created0, &destroyed0);
    ConferenceInfoData* doc = ConferenceInfoData::create();
    ASSERT_NE(doc, nullptr);
    // A new document starts with server mode 13, the same value the parser keeps when it meets an
    // unknown mode.
    EXPECT_EQ(doc->description.serverMode, 13u);
    EXPECT_EQ(doc->viewText, nullptr);
    doc->usersPresent = true;
    UserData* user = ConferenceInfoData::createUser(&doc->users.list);
    ASSERT_NE(user, nullptr);
    ASSERT_NE(user->createEndpoint(), nullptr);
    ASSERT_NE(doc->view.createEntity(), nullptr);
    EXPECT_EQ(allocator.countTagged("Rfc4575::ConferenceInfoData"), 1u);
    EXPECT_EQ(allocator.countTagged("Rfc4575::UserData"), 1u);
    EXPECT_EQ(allocator.countTagged("Rfc4575::EndpointData"), 1u);
    EXPECT_EQ(allocator.countTagged("Rfc4575::ConferenceViewEntityData"), 1u);
    // Destroying only the root releases all four tagged records.
    doc->destroy();
    EXPECT_EQ(allocator.live(), 0u);

    unsigned created = 0;
    unsigned destroyed = 0;
    getStats(&created, nullptr);
    // getStats accepts null for either output and fills in the other.
    getStats(nullptr, &destroyed);
    EXPECT_EQ(created, created0 + 1);
    EXPECT_EQ(destroyed, destroyed0 + 1);
}

TEST_F(Rfc4575ModelTest, AllocationFailureGivesNull)
{
    allocator.fail = true;
    EXPECT_EQ(ConferenceInfoData::create(), nullptr);
    LinkedList<UserData> list;
    EXPECT_EQ(ConferenceInfoData::createUser(&list), nullptr);
    // A failed createUser leaves the list untouched.
    EXPECT_EQ(list.getLength(), 0u);
}

TEST_F(Rfc4575ModelTest, TextForms)
{
    EXPECT_STREQ(uriPurposeToString(URI_PURPOSE_MS_NOTIFICATION), "MsNotification");
    // Values past the last enumerator give an empty string rather than null, so they can be
    // printed directly.
    EXPECT_STREQ(uriPurposeToString(static_cast<UriPurpose>(8)), "");
    EXPECT_STREQ(admissionPolicyToString(ADMISSION_POLICY_ANONYMOUS), "anonymous");
    EXPECT_STREQ(admissionPolicyToString(static_cast<AdmissionPolicy>(4)), "");
    EXPECT_STREQ(trustedEntitiesStateToString(TRUSTED_ENTITIES_STATE_DELETED), "deleted");
    EXPECT_STREQ(endpointDataMediaTypeToString(ENDPOINT_MEDIA_TYPE_PHONE_CONF), "phone-conf");
    // The media status text is spelled "sendrcv", which differs from the XML word sendrecv.
    EXPECT_STREQ(endpointDataMediaStatusToString(ENDPOINT_MEDIA_STATUS_SENDRECV), "sendrcv");
    EXPECT_STREQ(endpointDataMediaStatusToString(static_cast<EndpointDataMediaStatus>(5)), "");
    EXPECT_STREQ(endpointDataSessionTypeToString(ENDPOINT_SESSION_TYPE_FOCUS), "focus");
}

// Removes every visited user; the walk must survive it.
class Remover : public ConferenceInfoDataUserDataModifyingVisitor
{
public:
    // Destroys the user it is handed. The walk must therefore move to the next record before
    // calling visit, or it would read a freed one.
    void visit(UserData* user, UserType type) override
    {
        types.push_back(type);
        user->destroy();
    }
    std::vector<UserType> types;
};

class Collector : public ConferenceInfoDataUserDataVisitor
{
public:
    void visit(const UserData* user) override { entities.push_back(user->entity); }
    std::vector<std::string> entities;
};

TEST_F(Rfc4575ModelTest, ModifyingWalksMayDestroyTheCurrentItem)
{
    DocumentHolder doc(parseDocument("<conference-info entity='c'><users><user entity='1'/><user entity='2'/>"
                                     "</users><trusted-entities><user entity='3'/></trusted-entities>"
                                     "</conference-info>")
                           .document);
    ASSERT_NE(doc.doc, nullptr);
    Collector collector;
    EXPECT_EQ(doc->enumerateUsers(&collector), 2u);
    EXPECT_EQ(collector.entities, (std::vector<std::string>{"1", "2"}));
    // A null visitor still walks the list and returns the user count.
    EXPECT_EQ(doc->enumerateUsers(static_cast<ConferenceInfoDataUserDataVisitor*>(nullptr)), 2u);

    Remover remover;
    // Once the walk has destroyed every record, it returns 0, and the types it passed record which
    // list each user came from.
    EXPECT_EQ(doc->enumerateUsers(&remover), 0u);
    EXPECT_EQ(doc->enumerateTrustedEntities(&remover), 0u);
    EXPECT_EQ(remover.types,
              (std::vector<UserType>{USER_TYPE_USER, USER_TYPE_USER, USER_TYPE_TRUSTED_ENTITY}));
}

// The dump is checked through text fragments written to the fixture's logger. These cover URIs,
// users, media session ids, the view and the trusted-entity state.
TEST_F(Rfc4575ModelTest, DebugDumpWritesTheDocument)
{
    DocumentHolder doc(parseDocument(kExtensionsExample).document);
    ASSERT_NE(doc.doc, nullptr);
    doc->dumpDebug();
    EXPECT_TRUE(logger.contains("Conference URIs:"));
    EXPECT_TRUE(logger.contains("sip:org@example.com;gruu;opaque=app:conf:chat:id:K7Q2 chat"));
    EXPECT_TRUE(logger.contains("User 1: sip:pat@example.com"));
    EXPECT_TRUE(logger.contains("session id: 4242"));
    EXPECT_TRUE(logger.contains("multi-view capable: yes"));
    EXPECT_TRUE(logger.contains("Trusted entities state: full"));
}

} // namespace
