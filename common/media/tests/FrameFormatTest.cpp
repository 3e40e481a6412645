#include <gtest/gtest.h>
#include "FrameFormat.h"
TEST(FrameBytes, Basic) { EXPECT_EQ(FrameBytes(1920, -1080, 20), 5529600u); }
