/*
 * Checks that a default-constructed Parameters holds the start-up defaults and that
 * bandwidthFromKbps multiplies by 1000.
 */
#include "apps/quenda/cmgr/cmgr_parameters.h"

#include <gtest/gtest.h>

using Quenda::Cmgr::Parameters;

TEST(CmgrParameters, DefaultsMatchAStartWithoutOptions)
{
    Parameters p;
    EXPECT_EQ(Quenda::Cmgr::RESOLUTION_720P, p.resolution);
    EXPECT_EQ(Quenda::Cmgr::MODE_RECORDER, p.mode);
    EXPECT_EQ(5060, p.sipPort);
    EXPECT_EQ(5061, p.sipsPort);
    EXPECT_EQ(-1, p.maxCalls);
    EXPECT_EQ(0u, p.callBandwidth);
    EXPECT_TRUE(p.acceptIncomingCalls);
    EXPECT_TRUE(p.recordingDirectory.empty());
    EXPECT_EQ(1500000u, Parameters::bandwidthFromKbps(1500));
}
