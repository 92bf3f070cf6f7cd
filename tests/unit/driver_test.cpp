// Whole runs on the model desktop: every byte the user sees, and the order of the phases.
#include "control/console.h"
#include "control/driver.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace peephole {
namespace {

// Cases are named in test names and failure messages by their name alone.
template <typename Case> std::string CaseName(const testing::TestParamInfo<Case>& info)
{
    return info.param.name;
}

struct Typed {
    std::vector<int> codes;
    DWORD at;
};

struct RunCase {
    const char* name;
    int width, height;
    std::vector<std::optional<POINT>> cursor;
    std::vector<Typed> keys;
    bool refuseMirror;
    const char* openFailure;
    const char* out;
    const char* err;
    int status;
};

void PrintTo(const RunCase& c, std::ostream* os)
{
    *os << c.name;
}

struct Printed {
    int status;
    std::string out;
    std::string err;
};

Printed RunCaptured()
{
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int status = RunProgram();
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    return {status, out, err};
}

// A pass is 3 ms: keys at 3k are read by the (k+1)-th poll of the loop running then.
const RunCase RUNS[] = {
    {"ReadoutPadsToFourColumns",
     1280,
     800,
     {POINT{5, 40}},
     {{{' ', 'q'}, 3}},
     false,
     nullptr,
     "wx:1280,wy:800\nSelect window and Hit Spacekey.\n\n   5:  40\r\n\nq: quit\n",
     "",
     0},
    {"NegativeCoordinates",
     1920,
     1080,
     {POINT{-45, -7}, POINT{-1, 0}},
     {{{' ', 'q'}, 6}},
     false,
     nullptr,
     "wx:1920,wy:1080\nSelect window and Hit Spacekey.\n\n -45:  -7\r  -1:   0\r\n\nq: quit\n",
     "",
     0},
    // A shorter readout does not clear the longer one before it: the bytes are all there is.
    {"WideValuesPrintedInFull",
     10240,
     43200,
     {POINT{12345, -12345}, POINT{-999, 9999}},
     {{{' ', 'q'}, 6}},
     false,
     nullptr,
     "wx:10240,wy:43200\nSelect window and Hit Spacekey.\n\n12345:-12345\r-999:9999\r\n\nq: quit\n",
     "",
     0},
    // The readout line is ended, so the cause stands on a line of its own.
    {"RefusedMirrorIsNamedAfterTheLastReadoutWithStatus1",
     800,
     600,
     {POINT{5, 40}, POINT{6, 41}},
     {{{' ', 'q'}, 6}},
     true,
     nullptr,
     "wx:800,wy:600\nSelect window and Hit Spacekey.\n\n   5:  40\r   6:  41\r\n",
     "peephole: the desktop refused the mirror window\n",
     1},
    {"RefusedMirrorWithNoReadoutIsNamedWithStatus1",
     800,
     600,
     {POINT{5, 40}},
     {{{' '}, 0}},
     true,
     nullptr,
     "wx:800,wy:600\nSelect window and Hit Spacekey.\n\n",
     "peephole: the desktop refused the mirror window\n",
     1},
    {"NoDesktopNamesTheCause",
     800,
     600,
     {},
     {},
     false,
     "cannot open display \":7\"",
     "",
     "peephole: cannot open display \":7\"\n",
     1},
};

class Runs : public testing::TestWithParam<RunCase> {};

TEST_P(Runs, PrintExactly)
{
    const RunCase& c = GetParam();
    fake::Reset(c.width, c.height);
    fake::ScriptCursor(c.cursor);
    for (const Typed& t : c.keys) {
        fake::TypeKeys(t.codes, t.at);
    }
    if (c.refuseMirror) {
        fake::RefuseNextWindow();
    }
    if (c.openFailure) {
        fake::FailOpen(c.openFailure);
    }
    Printed p = RunCaptured();
    EXPECT_EQ(p.out, c.out);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.status, c.status);
    if (c.openFailure) {
        EXPECT_TRUE(fake::Calls().empty()) << "the desktop was used after it failed to open";
    }
}

INSTANTIATE_TEST_SUITE_P(Messages, Runs, testing::ValuesIn(RUNS), CaseName<RunCase>);

// The desktop calls are printed where they happen among the messages.
TEST(Driver, RunsThePhasesInOrder)
{
    fake::Reset(1280, 800);
    fake::ShowInOutput({"WindowFromPoint", "CreateWindowExA", "ShowWindow", "GetDC", "BitBlt"});
    fake::ScriptCursor({POINT{5, 40}});
    fake::TypeKeys({' '}, 3);
    fake::TypeKeys({'q'}, 6);
    Printed p = RunCaptured();
    EXPECT_EQ(p.status, 0);
    // The desktop is w1 and is picked at (5, 40); the mirror is w2.
    EXPECT_EQ(p.out, "wx:1280,wy:800\nSelect window and Hit Spacekey.\n\n   5:  40\r"
                     "[WindowFromPoint(5,40)][CreateWindowExA][ShowWindow(w2,5)][GetDC(w1)]"
                     "\n\nq: quit\n"
                     "[GetDC(w2)][BitBlt(dc2,0,0,640,360,dc1,100,150,CC0020)]");
}

// Each phase takes one code per pass, in the order typed: the first q is dropped while
// picking, the second ends mirroring before anything is copied.
TEST(Driver, TypedAheadKeysGoToWhicheverPhaseReadsThem)
{
    fake::Reset(1280, 800);
    fake::ShowInOutput({"BitBlt"});
    fake::ScriptCursor({POINT{5, 40}});
    fake::TypeKeys({'q', ' ', 'q'}, 3);
    Printed p = RunCaptured();
    EXPECT_EQ(p.status, 0);
    EXPECT_EQ(p.out, "wx:1280,wy:800\nSelect window and Hit Spacekey.\n\n   5:  40\r   5:  40\r"
                     "\n\nq: quit\n");
}

using DriverDeathTest = testing::Test;

TEST_F(DriverDeathTest, LostDesktopEndsTheReadoutLineOnStdoutAndNamesTheCauseOnStderr)
{
    // The readout line is ended on standard output, where it was printed: with standard error
    // redirected, the terminal must not be left on the readout's line.
    EXPECT_EXIT(
        {
            std::printf("   5:  40\r");
            SetReadoutOnLine(true);
            DesktopLost("the X server went away");
        },
        testing::ExitedWithCode(1), "^peephole: the X server went away\n$");
}

} // namespace
} // namespace peephole
