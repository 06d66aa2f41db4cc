// Every test of this program works in the built default media environment,
// as the media framework provides it in the program.
#include <gtest/gtest.h>

#include "media/media_common/media_environment/media_environment.h"

namespace {

class DefaultMediaEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { zq_media_get_default_media_environment(); }
};

const auto* g_environment = ::testing::AddGlobalTestEnvironment(new DefaultMediaEnvironment);

} // namespace
