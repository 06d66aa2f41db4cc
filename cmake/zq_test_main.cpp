// Test entry for every component's test program.
//
// Death tests re-run the test program rather than fork it: many test programs
// have helper threads (timers, loggers, the media runtime) and a forked child
// that inherits a lock held by one of them hangs until the test times out.
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
