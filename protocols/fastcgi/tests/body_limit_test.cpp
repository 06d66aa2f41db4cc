// A handler's own body limit: the responder stores a body only to one byte
// past it, so that a long one costs its reading and nothing more, while the
// handler can still tell that it is too long.
#include <gtest/gtest.h>

#include "common/zq_environment/zq_environment.h"
#include "protocols/fastcgi/tests/fcgi_test_support.h"

using namespace fcgi_test;

namespace {

struct GlobalEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        if (zq_environment_memory_allocator == nullptr)
            zq_environment_initialise_multithreading(nullptr, true);
        zq_timer_init();
    }
};
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new GlobalEnvironment);

// Claims paths under its name; takes at most `limit` body bytes when one is given.
class Limited : public FnHandler
{
public:
    Limited(std::string name, std::optional<size_t> limit, std::vector<std::string>* bodies)
        : FnHandler([name](const FastCgi::Request& r) { return !r.getUriTokens().empty() && r.getUriTokens()[0] == name; },
                    [bodies](const FastCgi::Request& r, uint32_t, FastCgi::Response* response) {
                        bodies->push_back(r.getRequestData());
                        response->code = 200;
                        return true;
                    }),
          m_limit(limit)
    {
    }
    std::optional<size_t> maxBodyBytes(const FastCgi::Request&) const override { return m_limit; }

private:
    std::optional<size_t> m_limit;
};

} // namespace

TEST(FastCgiBodyLimit, ABodyIsStoredOnlyToOneBytePastItsHandlersLimit)
{
    Harness h;
    std::vector<std::string> bodies;
    h.server->addApiHandler(std::make_unique<Limited>("small", 4096, &bodies));
    h.server->addApiHandler(std::make_unique<Limited>("open", std::nullopt, &bodies));
    const std::string big(900000, '['); // under the server's own limit
    const struct
    {
        const char* uri;
        std::string body;
        size_t kept;
    } cases[] = {
        {"/api/small", big, 4097},                          // over, in many records
        {"/api/small", std::string(4096, 'x'), 4096},       // at the limit
        {"/api/small", std::string(4097, 'x'), 4097},       // one over
        {"/api/open", big, big.size()},                     // no limit of its own
        {"/api/nobody", big, 0},                            // no handler: nothing kept, 404
    };
    uint16_t id = 1;
    for (const auto& c : cases) {
        bodies.clear();
        h.transport->output.clear();
        h.transport->feed(fullRequest(id++, {{"REQUEST_URI", c.uri}, {"REQUEST_METHOD", "POST"}}, c.body));
        const auto replies = parseReplies(h.transport->output);
        ASSERT_FALSE(replies.empty()) << c.uri;
        if (c.kept == 0) {
            EXPECT_TRUE(bodies.empty());
            EXPECT_EQ(replies.rbegin()->second.stdoutData.substr(0, 12), "Status: 404 ");
            continue;
        }
        ASSERT_EQ(bodies.size(), 1u) << c.uri << " " << replies.rbegin()->second.stdoutData;
        EXPECT_EQ(bodies[0], c.body.substr(0, c.kept)) << c.uri << " " << c.body.size();
    }
}
