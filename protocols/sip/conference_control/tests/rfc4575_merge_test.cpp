/*
 * Tests how ConferenceInfoData::merge folds a partial notification into a stored document, and how
 * purgeDeletedData then drops the records that are marked deleted. Each table case parses the same
 * stored document and an update, merges the update, and compares a one-line summary after the
 * merge and again after the purge. summary and listSummary render each record as
 * entity(state,display)[endpoint:state/status]. As a result, list order, states and endpoint
 * changes all show up in a single string comparison. Two further tests check which presence flags
 * merge sets on the target and which partial updates it logs as not applied.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocols/sip/conference_control/tests/conference_test_support.h"

using namespace Rfc4575;
using namespace conference_test;

namespace
{

// The stored state has user sip:a with endpoints a1 and a2, user sip:b with endpoint b1, trusted
// entity sip:t and one chat view entity, all of them full. Its summary is the `stored` string of
// the first test.
const char* const kStored = "<conference-info entity='c' state='full' version='1'><users state='full'>"
                            "<user entity='sip:a' state='full'><display-text>A</display-text>"
                            "<roles><entry>attendee</entry></roles>"
                            "<endpoint entity='a1' state='full'/><endpoint entity='a2' state='full'/></user>"
                            "<user entity='sip:b' state='full'><display-text>B</display-text>"
                            "<endpoint entity='b1' state='full'/></user></users>"
                            "<trusted-entities><user entity='sip:t' state='full'/></trusted-entities>"
                            "<conference-view><entity-view entity='x:conf:chat:id:1' state='full'/></conference-view>"
                            "</conference-info>";

// Turns state values 0 to 3 into none, full, partial and deleted. Any larger value prints "?", so
// an out-of-range state still shows up in the summary rather than indexing past the table.
const char* stateWord(uint32_t s)
{
    static const char* const words[] = {"none", "full", "partial", "deleted"};
    return s < 4 ? words[s] : "?";
}

std::string listSummary(const LinkedList<UserData>& list)
{
    std::string s;
    for (const UserData* u : list)
    {
        // Users are separated by one space. A user without display text gives an empty slot after
        // the comma, as in sip:t(full,)[].
        s += std::string(s.empty() ? "" : " ") + u->entity + "(" + stateWord(u->state) + "," + u->displayText + ")[";
        bool first = true;
        for (const EndpointData* p : u->endpoints)
        {
            // The status follows a slash only when it is non-empty. An endpoint a1 with status
            // on-hold shows as a1:full/on-hold, and a bare one shows as a1:full.
            s += std::string(first ? "" : ",") + p->entity + ":" + stateWord(p->state) + (p->status[0] ? "/" : "") +
                 p->status;
            first = false;
        }
        s += "]";
    }
    return s;
}

// Users | trusted entities | view entities, in list order.
std::string summary(const ConferenceInfoData* doc)
{
    // An empty list gives an empty string. A document with no trusted entities therefore shows two
    // spaces between the bars, as in the purged case of the deleted trusted entity.
    std::string s = listSummary(doc->users.list) + " | " + listSummary(doc->trustedEntities.list) + " |";
    for (const ConferenceViewEntityData* e : doc->view.list)
        s += std::string(" ") + e->entity + "(" + stateWord(e->state) + ")";
    return s;
}

// Wraps a body into a partial notification with version 2. The merge test then checks that the
// stored state and version stay full and 1, which shows that merge touches only the lists.
std::string update(const std::string& body)
{
    return "<conference-info entity='c' state='partial' version='2'>" + body + "</conference-info>";
}

struct MergeCase
{
    const char* name;
    std::string update;
    std::string merged; // after merge
    std::string purged; // after purgeDeletedData
};

class Rfc4575MergeTest : public ModuleFixture
{
};

TEST_F(Rfc4575MergeTest, PartialNotificationsFoldIntoTheStoredDocument)
{
    const std::string stored = "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] | "
                               "x:conf:chat:id:1(full)";
    // Users and endpoints follow the same rule. A full record replaces its match by being removed
    // and re-appended in update order, while a deleted one keeps its slot until the purge. So
    // sip:a moves behind sip:b, and endpoints a1,a2 with a3 added, a1 replaced and a2 deleted
    // become a2,a3,a1. A partial user keeps its own display text. An endpoint without a state
    // attribute shows as none.
    const MergeCase cases[] = {
        {"a user sent full replaces the stored one at the end",
         update("<users><user entity='sip:a' state='full'><display-text>A2</display-text>"
                "<endpoint entity='a9'/></user></users>"),
         "sip:b(full,B)[b1:full] sip:a(full,A2)[a9:none] | sip:t(full,)[] | x:conf:chat:id:1(full)",
         "sip:b(full,B)[b1:full] sip:a(full,A2)[a9:none] | sip:t(full,)[] | x:conf:chat:id:1(full)"},
        {"a deleted user stays until the purge",
         update("<users><user entity='sip:a' state='deleted'/></users>"),
         "sip:a(deleted,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] | x:conf:chat:id:1(full)",
         "sip:b(full,B)[b1:full] | sip:t(full,)[] | x:conf:chat:id:1(full)"},
        {"a deleted user without a match is added as it is",
         update("<users><user entity='sip:z' state='deleted'/></users>"),
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] sip:z(deleted,)[] | sip:t(full,)[] | "
         "x:conf:chat:id:1(full)",
         stored},
        {"a partial user adds, replaces and deletes endpoints and keeps its own fields",
         update("<users><user entity='sip:a' state='partial'><display-text>ignored</display-text>"
                "<endpoint entity='a3' state='full'/>"
                "<endpoint entity='a1' state='full'><status>on-hold</status></endpoint>"
                "<endpoint entity='a2' state='deleted'/></user></users>"),
         "sip:a(full,A)[a2:deleted,a3:full,a1:full/on-hold] sip:b(full,B)[b1:full] | sip:t(full,)[] | "
         "x:conf:chat:id:1(full)",
         "sip:a(full,A)[a3:full,a1:full/on-hold] sip:b(full,B)[b1:full] | sip:t(full,)[] | x:conf:chat:id:1(full)"},
        {"a partial endpoint changes nothing",
         update("<users><user entity='sip:b' state='partial'>"
                "<endpoint entity='b1' state='partial'><status>gone</status></endpoint></user></users>"),
         stored, stored},
        {"a trusted entity named like a user joins the trusted entities only",
         update("<trusted-entities><user entity='sip:b' state='full'/></trusted-entities>"),
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] sip:b(full,)[] | "
         "x:conf:chat:id:1(full)",
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] sip:b(full,)[] | "
         "x:conf:chat:id:1(full)"},
        {"a deleted trusted entity is matched among the trusted entities",
         update("<trusted-entities><user entity='sip:t' state='deleted'/></trusted-entities>"),
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(deleted,)[] | x:conf:chat:id:1(full)",
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] |  | x:conf:chat:id:1(full)"},
        {"view entities are added, replaced and deleted",
         update("<conference-view><entity-view entity='x:conf:chat:id:1' state='deleted'/>"
                "<entity-view entity='x:conf:audio-video:id:1' state='full'/></conference-view>"),
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] | x:conf:chat:id:1(deleted) "
         "x:conf:audio-video:id:1(full)",
         "sip:a(full,A)[a1:full,a2:full] sip:b(full,B)[b1:full] | sip:t(full,)[] | x:conf:audio-video:id:1(full)"},
        {"a user without state is dropped",
         update("<users><user entity='sip:a'><display-text>X</display-text></user></users>"), stored, stored},
    };
    // Every case starts from a freshly parsed stored document, so no case sees another's changes.
    for (const MergeCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        DocumentHolder target(parseDocument(kStored).document);
        ASSERT_NE(target.doc, nullptr);
        ASSERT_EQ(summary(target.doc), stored);
        // The update is not wrapped in a DocumentHolder. merge takes it over, and the fixture's
        // leak check at teardown confirms that it is released.
        ConferenceInfoData* u = parseDocument(c.update).document;
        ASSERT_NE(u, nullptr);
        target->merge(u);
        EXPECT_EQ(summary(target.doc), c.merged);
        // The purge runs on the merged document, so the purged string shows which deleted-marked
        // records are removed and that the other records are kept.
        target->purgeDeletedData();
        EXPECT_EQ(summary(target.doc), c.purged);
        // Nothing but the lists changes in the stored document.
        EXPECT_EQ(target->state, ELEMENT_STATE_FULL);
        EXPECT_EQ(target->version, 1u);
    }
}

TEST_F(Rfc4575MergeTest, PresenceFlagsOfTheTarget)
{
    // A target without a view gains one; a target without users does not
    // gain the users flag, although the users are moved into its list.
    DocumentHolder target(parseDocument("<conference-info entity='c' state='full'/>").document);
    ASSERT_NE(target.doc, nullptr);
    target->merge(parseDocument(update("<users><user entity='sip:n' state='full'/></users>"
                                       "<conference-view><entity-view entity='v' state='full'/></conference-view>"))
                      .document);
    EXPECT_TRUE(target->viewPresent);
    EXPECT_FALSE(target->usersPresent);
    EXPECT_EQ(target->users.list.getLength(), 1u);
    // The user is in the list, but findUserByEntity returns null because usersPresent is false.
    EXPECT_EQ(target->findUserByEntity("sip:n"), nullptr) << "lookups honour the presence flag";

    // Without the users flag the second update cannot match the first user.
    target->merge(parseDocument(update("<users><user entity='sip:n' state='deleted'/></users>")).document);
    // The unmatched deleted user is appended, which leaves two entries for sip:n in the list.
    EXPECT_EQ(target->users.list.getLength(), 2u);
}

// A partial endpoint inside a partial user and a partial view entity are both left unapplied. Each
// one is reported exactly once through the fixture's logger.
TEST_F(Rfc4575MergeTest, UnappliedPartialUpdatesAreLogged)
{
    DocumentHolder target(parseDocument(kStored).document);
    ASSERT_NE(target.doc, nullptr);
    target->merge(parseDocument(update("<users><user entity='sip:b' state='partial'>"
                                       "<endpoint entity='b1' state='partial'/></user></users>"
                                       "<conference-view><entity-view entity='x:conf:chat:id:1' state='partial'/>"
                                       "</conference-view>"))
                      .document);
    EXPECT_EQ(logger.count("Rfc4575: EndpointData partial update"), 1u);
    EXPECT_TRUE(logger.contains("not yet supported"));
    EXPECT_EQ(logger.count("Rfc4575: ConferenceViewEntityData - updatePartial"), 1u);
}

} // namespace
