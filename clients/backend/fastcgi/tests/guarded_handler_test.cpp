/*
 * Tests GuardedHandler, which turns an exception thrown while answering into a plain 500, and the
 * SSO response adapter's JSON and forwarding paths. Throwing writes part of a response before it
 * throws, so the test can show the partial writes are discarded.
 */
#include "clients/backend/fastcgi/guarded_handler.h"

#include <stdexcept>

#include "clients/backend/fastcgi/login_api.h"
#include "clients/backend/fastcgi/tests/api_fixture.h"

using namespace Client::Backend;
using namespace Client::Backend::Testing;

namespace {

// Half-writes its answer, then fails.
class Throwing : public ::FastCgi::SimpleApiHandler<Client::Backend::FastCgi::ClientBackendHeaderData>
{
public:
    Throwing() : SimpleApiHandler({"t"}) {}
    void getFn(const ::FastCgi::Request&, const Client::Backend::FastCgi::ClientBackendHeaderData&, uint32_t,
               ::FastCgi::Response* response) override
    {
        response->headers.emplace_back("X-Partial", "1");
        response->body = "partial";
        throw std::runtime_error("boom");
    }
};

class Guarded : public ApiTest
{
};

} // namespace

TEST_F(Guarded, AFailureInsideARequestAnswersOnlyThatRequest500)
{
    Client::Backend::FastCgi::GuardedHandler<Throwing> handler;
    ::FastCgi::Response response = run(handler, makeRequest("GET", {"t"}, ""));
    EXPECT_EQ(response.code, 500);
    EXPECT_EQ(response.body, "Internal server error");
    // Headers written before the throw are gone, so the whole response was replaced, not only its
    // code and body.
    EXPECT_TRUE(response.headers.empty());
    EXPECT_TRUE(logged("Failed handling API request: boom"));
    // Methods the handler does not serve are unaffected.
    EXPECT_EQ(run(handler, makeRequest("POST", {"t"}, "")).code, 405);
}

TEST_F(Guarded, SingleSignOnJsonThatIsNotUtf8Answers500)
{
    ::FastCgi::Response response;
    Client::Backend::FastCgi::FastCgiSSOResponse adapter(&response);
    // A string holding a byte that is not valid UTF-8 makes serialisation fail, and the adapter
    // answers 500 instead.
    adapter.setJsonResponse(200, nlohmann::json{{"name", "bad\xff"}});
    EXPECT_EQ(response.code, 500);
    EXPECT_EQ(response.body, "Internal server error");
    adapter.setJsonResponse(201, nlohmann::json{{"b", 1}, {"a", "\xc3\xa9"}});
    EXPECT_EQ(response.code, 201);
    // Valid UTF-8 passes through unescaped, and the keys come out sorted.
    EXPECT_EQ(response.body, "{\"a\":\"\xc3\xa9\",\"b\":1}");
    // Forwarding parks the request, so the code returns to 0 to mark it as not yet answered.
    adapter.notifyForwardedToServer();
    EXPECT_EQ(response.code, 0);
}
