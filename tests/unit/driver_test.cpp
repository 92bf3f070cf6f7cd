#include "control/driver.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

namespace peephole {
namespace {

TEST(Driver, PrintsTheSizeLineFirstAndEndsWithZeroAfterQ)
{
    fake::Reset(1280, 800);
    fake::ScriptCursor({POINT{5, 40}});
    fake::TypeKeys({' '}, 6);
    fake::TypeKeys({'q'}, 6);
    testing::internal::CaptureStdout();
    int status = RunProgram();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out, "wx:1280,wy:800\nSelect window and Hit Spacekey.\n\n   5:  40\r   5:  40\r"
                   "\n\nq: quit\n");
}

} // namespace
} // namespace peephole
