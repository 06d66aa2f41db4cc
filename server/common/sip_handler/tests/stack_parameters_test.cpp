// The handler's two stack settings reach the stack it creates, and stay zero by default.
#include "server/common/sip_handler/tests/handler_test_support.h"

#include "server/common/sip_handler/server_sip_handler_internal.h"

namespace
{

using namespace sip_handler_test;

// Each case creates its own handler with the given flag and value, then checks what reached the
// stack before destroying it.
TEST(HandlerStackParameters, FlagAndValueArePassedUnchanged)
{
    initialiseOnce();
    async_test::ServiceThread service;
    CaptureLogger log;
    // The same allocator serves as both the handler's and the stack's allocator in every case;
    // being static, it is created only on the test's first run.
    static sip_provider_test::HeapAllocator* allocator = new sip_provider_test::HeapAllocator;
    struct Case
    {
        uint8_t flag;
        uint32_t value;
        bool verification;
    };
    // Flags 0, 1 and 2 cover off and two non-zero settings; values run from 0 to the largest
    // uint32_t, so both must pass through untouched.
    for (const Case& c : {Case{0, 0, false}, Case{1, 3600, true}, Case{2, 0xFFFFFFFFu, true}}) {
        ServerSipHandlerParametersImplementation parameters;
        parameters.allocator = allocator;
        parameters.stack_allocator = allocator;
        parameters.logger = &log;
        parameters.max_calls = 2;
        parameters.async_service = service.service;
        parameters.stack_flag = c.flag;
        parameters.stack_value = c.value;
        auto* handler = static_cast<ServerSipHandler*>(createServerSipHandler(&parameters));
        ASSERT_NE(handler, nullptr);
        ASSERT_NE(handler->m_sip_stack, nullptr);
        // Verification follows whether the flag is non-zero: 0 gives false, while both 1 and 2
        // give true.
        EXPECT_EQ(handler->m_sip_stack->getOutgoingTlsVerification(), c.verification) << int(c.flag);
        EXPECT_EQ(handler->m_sip_stack->getPresenceExpiry(0), c.value);
        // The value lands only in presence expiry slot 0; slot 1 keeps its default of zero.
        EXPECT_EQ(handler->m_sip_stack->getPresenceExpiry(1), 0u);
        handler->Destroy();
    }
}

} // namespace
