// lanthorne3 behind nginx (the shipped template) under the attacks one client
// can make on everybody's service: log lines written by a token.
#include <sstream>

#include <gtest/gtest.h>

#include "clients/backend/entry/tests/conference_server_fixture.h"

using namespace lanthorne_test;

namespace {

class Availability : public WithConferenceServer
{
};

} // namespace

TEST_F(Availability, ATokensUserNameCannotWriteALineOfItsOwn)
{
    ASSERT_TRUE(makeServerCertificate(dir, "other"));
    // Names the conference server's certificate but is signed with another key.
    const json claims = {{"sub", "eve\nERROR   : GENERAL : forged"}, {"iss", CS_ID}, {"jti", "0c4b8a5e-0000-0000-0000-000000000001"},
                         {"fingerprint", fingerprint()}, {"exp", time(nullptr) + 600}};
    std::string forged = shell("/usr/bin/python3 -c 'import jwt,sys,json; print(jwt.encode(json.loads(sys.argv[2]), "
                               "open(sys.argv[1]).read(), algorithm=\"RS256\"))' '" +
                               dir.file("other.key") + "' '" + replaceAll(claims.dump(), "'", "") + "'");
    forged.erase(forged.find_last_not_of('\n') + 1);
    EXPECT_EQ(http("-H 'Authorization: Bearer " + forged + "'", "/api/configuration/authenticated").status, 401);
    ASSERT_TRUE(gateway->waitForOutput("username=eve\\x0aERROR   : GENERAL : forged: ")) << gateway->output();
    const std::string out = gateway->output();
    size_t lines = 0;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (line.find("forged") != std::string::npos)
            ++lines;
        // OpenSSL's own error lines are never printed.
        EXPECT_EQ(line.find(":error:"), std::string::npos) << line;
    }
    EXPECT_EQ(lines, 1u) << out;
}
