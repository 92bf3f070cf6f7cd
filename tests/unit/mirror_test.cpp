// The mirror window and the frame copier: what the mirror shows, pass by pass.
#include "control/driver.h"
#include "mirror/mirror.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

// RunMirror prints this before its first copy. The two leading newlines end the readout line,
// which the picker leaves with a bare carriage return.
const std::string HINT = "\n\nq: quit\n";
// The destination is the mirror's context dc2 at its origin, the source is the target's dc1 at
// (100, 150). One text serves for every pass because the mirror's context, released and taken
// again, gets the number dc2 each time.
const std::string COPY = "[BitBlt(dc2,0,0,640,360,dc1,100,150,CC0020)]";

// The copy loop ends on a q, so a caller has to script one before calling this.
std::string Mirror(HWND target, HWND mirror)
{
    testing::internal::CaptureStdout();
    RunMirror(target, mirror);
    return testing::internal::GetCapturedStdout();
}

// Right and bottom lie outside the area, so the default of four zeros holds no pixel at all.
struct Area {
    int left, top, right, bottom;
};

// Mirror pixels that differ from the target's region at (100, 150): inside `except`, from
// `value` instead.
int Mismatches(HWND mirror, HWND target, Area except = {}, std::uint32_t value = 0)
{
    int bad = 0;
    // The bounds come from the mirror's client area, not from the 640 by 360 of the copy, since
    // the window frame takes up part of that size.
    for (int y = 0; y < fake::ClientHeight(mirror); ++y) {
        for (int x = 0; x < fake::ClientWidth(mirror); ++x) {
            bool in = x >= except.left && x < except.right && y >= except.top && y < except.bottom;
            std::uint32_t want = in ? value : fake::PatternPixel(target, 100 + x, 150 + y);
            bad += fake::Pixel(mirror, x, y) != want ? 1 : 0;
        }
    }
    return bad;
}

TEST(MirrorWindow, IsTheTopmostStaticWindowAtTheLeftEdge)
{
    fake::Reset();
    HWND mirror = CreateMirrorWindow();
    ASSERT_NE(mirror, nullptr);
    // Stops the test here if no creation was recorded, because the next line dereferences the
    // record.
    ASSERT_TRUE(fake::LastCreate());
    const fake::CreateCall& c = *fake::LastCreate();
    EXPECT_EQ(c.exStyle, 0x8u);
    EXPECT_EQ(c.className, "STATIC");
    EXPECT_EQ(c.title, "Hello, there!");
    EXPECT_EQ(c.style, 0x10CF000Eu);
    EXPECT_EQ(c.x, 0);
    EXPECT_EQ(c.y, 400);
    EXPECT_EQ(c.width, 640);
    EXPECT_EQ(c.height, 360);
    EXPECT_EQ(c.parent, nullptr);
    EXPECT_EQ(c.menu, nullptr);
    EXPECT_EQ(c.instance, GetModuleHandleA(nullptr));
    EXPECT_NE(c.instance, nullptr);
    EXPECT_EQ(c.param, nullptr);
    EXPECT_EQ(c.made, mirror);
    EXPECT_TRUE(fake::IsShown(mirror));

    // The refusal is set after the checks above, so it meets the second creation, which has to
    // report it as null.
    fake::RefuseNextWindow();
    EXPECT_EQ(CreateMirrorWindow(), nullptr);
}

// All the keys become readable at once, at time `at` in milliseconds. `copies` counts the passes
// before the one that reads q, and that last one copies nothing.
struct KeysCase {
    const char* name;
    std::vector<int> keys;
    DWORD at;
    int copies;
};

// googletest finds this by argument type, so it has to stay in the namespace of KeysCase.
void PrintTo(const KeysCase& c, std::ostream* os)
{
    *os << c.name;
}

// A pass reads at most one code and then sleeps 3 ms. With q typed at 9, the polls at 0, 3 and 6
// find nothing and copy, and the poll at 9 ends the loop: 3 copies. With seven codes waiting at 0,
// six are read and ignored at the cost of a copy each, and the seventh is q. A 0 is a code of its
// own here, not the first half of a function key, so the 113 after it still counts as q.
const KeysCase KEYS[] = {
    {"QWaitingAtTheFirstPollEndsBeforeAnyCopy", {'q'}, 0, 0},
    {"OtherCodesNeverStopIt", {'Q', ' ', -1, 'a', 27, 255, 'q'}, 0, 6},
    {"ZeroThen113EndsItLikeQ", {0, 113}, 0, 1},
    {"CopiesEveryPassUntilQ", {'q'}, 9, 3},
};

class QuitKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(QuitKeys, OnlyLowerCaseQEndsMirroring)
{
    const KeysCase& c = GetParam();
    fake::Reset();
    HWND target = fake::AddWindow(50, 20, 1000, 700);
    HWND mirror = CreateMirrorWindow();
    // Puts the copies into the captured text, so one comparison checks both their number and that
    // the hint comes before them.
    fake::ShowInOutput({"BitBlt"});
    fake::TypeKeys(c.keys, c.at);
    std::string copies;
    for (int i = 0; i < c.copies; ++i) {
        copies += COPY;
    }
    EXPECT_EQ(Mirror(target, mirror), HINT + copies);
    // The pass that reads q does not sleep, so the clock shows 3 ms for each copy and nothing
    // more.
    EXPECT_EQ(fake::Now(), 3 * static_cast<DWORD>(c.copies));
}

INSTANTIATE_TEST_SUITE_P(Copier, QuitKeys, testing::ValuesIn(KEYS), CaseName<KeysCase>);

TEST(Copier, EachPassTestsTheKeyThenCopiesRepaintsAndSleeps)
{
    fake::Reset();
    HWND target = fake::AddWindow(50, 20, 1000, 700);
    HWND mirror = CreateMirrorWindow();
    fake::TypeKeys({'Q'}, 3);
    fake::TypeKeys({'q'}, 6);
    // Marks the end of the setup calls, so that creating the windows does not show up in the
    // sequence compared below.
    std::size_t from = fake::Calls().size();
    Mirror(target, mirror);
    const std::vector<std::string> calls(fake::Calls().begin() + static_cast<std::ptrdiff_t>(from),
                                         fake::Calls().end());
    const std::vector<std::string> pass = {"GetDC(w3)",
                                           "BitBlt(dc2,0,0,640,360,dc1,100,150,CC0020)",
                                           "ReleaseDC(w3,dc2)", "UpdateWindow(w3)", "Sleep(3)"};
    // The target's context is taken once, ahead of the loop, while the mirror's is taken and
    // released in each pass. The poll at 0 finds no key and so makes no _getch call, the one at 3
    // reads Q and copies, the one at 6 reads q and stops.
    std::vector<std::string> want = {"GetDC(w2)", "_kbhit"};
    want.insert(want.end(), pass.begin(), pass.end());
    want.insert(want.end(), {"_kbhit", "_getch"});
    want.insert(want.end(), pass.begin(), pass.end());
    want.insert(want.end(), {"_kbhit", "_getch"});
    EXPECT_EQ(calls, want);
    EXPECT_EQ(fake::OpenContexts(), 1) << "only the target's context is held";
}

// The mirror overlaps the target on the screen; a window's context yields its own pixels.
TEST(Copier, MirrorShowsTheRegionAt100x150CutToItsClientArea)
{
    fake::Reset();
    HWND target = fake::AddWindow(50, 20, 1000, 700);
    HWND mirror = CreateMirrorWindow();
    // Leaves exactly one copy: the poll at 0 finds nothing, the poll at 3 ends the loop.
    fake::TypeKeys({'q'}, 3);
    Mirror(target, mirror);
    EXPECT_EQ(fake::ClientWidth(mirror), 640 - 2 * fake::FRAME_BORDER);
    EXPECT_EQ(fake::ClientHeight(mirror), 360 - 2 * fake::FRAME_BORDER - fake::FRAME_CAPTION);
    EXPECT_EQ(Mismatches(mirror, target), 0);
}

TEST(Copier, ChangeInTheTargetShowsAtTheNextPass)
{
    fake::Reset();
    HWND target = fake::AddWindow(50, 20, 1000, 700);
    HWND mirror = CreateMirrorWindow();
    const std::uint32_t RED = 0x00FF0000;
    // The change falls due at 6, in time for the third and last copy. Target point (110, 160) less
    // the region's origin (100, 150) is (10, 10) in the mirror, and 20 by 10 pixels reach to (30,
    // 20), the area expected below.
    fake::FillRect(target, 110, 160, 20, 10, RED, 6);
    fake::TypeKeys({'q'}, 9); // one pass after the change
    Mirror(target, mirror);
    EXPECT_EQ(Mismatches(mirror, target, {10, 10, 30, 20}, RED), 0);
}

// A repaint that the static control does paints over part of the copy until the next pass.
TEST(Copier, RepaintIsCoveredByTheNextCopy)
{
    struct {
        DWORD quitAt;
        // Whether the control's background is still visible at the end. The repaint falls due at
        // 6, and a pass copies before it calls UpdateWindow, so the paint lands on top of that
        // pass's copy. With q at 9 that was the last pass; with q at 12 the copy at 9 covers it.
        bool painted;
    } const cases[] = {{9, true}, {12, false}};
    for (const auto& c : cases) {
        fake::Reset();
        HWND target = fake::AddWindow(50, 20, 1000, 700);
        HWND mirror = CreateMirrorWindow();
        fake::Invalidate(mirror, 20, 30, 50, 40, 6);
        fake::TypeKeys({'q'}, c.quitAt);
        Mirror(target, mirror);
        // Invalidate takes a size and Area takes edges: 20 + 50 and 30 + 40 give 70 and 70.
        Area painted = c.painted ? Area{20, 30, 70, 70} : Area{};
        EXPECT_EQ(Mismatches(mirror, target, painted, fake::STATIC_BACKGROUND), 0)
            << "q at " << c.quitAt;
    }
}

TEST(Copier, RegionFollowsTheTargetWhenItMoves)
{
    fake::Reset();
    HWND target = fake::AddWindow(50, 20, 1000, 700);
    HWND other = fake::AddWindow(50, 20, 1000, 700);
    // Hidden at first, then shown at 6, the moment the target leaves. A copy taken from the old
    // place on the screen would now hold this window's pixels.
    fake::SetVisible(other, false);
    HWND mirror = CreateMirrorWindow();
    // The target leaves its place to another window and moves partly off the screen.
    fake::MoveWindowTo(target, 1200, 600, 6);
    fake::SetVisible(other, true, 6);
    fake::TypeKeys({'q'}, 9);
    Mirror(target, mirror);
    EXPECT_EQ(Mismatches(mirror, target), 0);
}

// A point off the screen picks no window, and no window's context is the screen's: the mirror
// shows what is on the screen at (100, 150) and below.
TEST(Copier, NullTargetMirrorsTheScreen)
{
    fake::Reset(1280, 800);
    HWND window = fake::AddWindow(300, 100, 400, 300);
    fake::ScriptCursor({POINT{-10, 5}});
    // The picker takes the space at 3, and the mirror loop then polls at 3, copies once, and reads
    // q at 6.
    fake::TypeKeys({' '}, 3);
    fake::TypeKeys({'q'}, 6);
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunProgram(), 0);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(fake::LastCreate());
    // RunProgram makes the mirror itself, so its handle is taken from the recorded creation.
    HWND mirror = fake::LastCreate()->made;
    ASSERT_TRUE(fake::IsShown(mirror));
    // Rows above the mirror window's own place on the screen (its frame starts at y = 400).
    int bad = 0;
    for (int y = 0; y < 250; ++y) {
        for (int x = 0; x < fake::ClientWidth(mirror); ++x) {
            int sx = 100 + x, sy = 150 + y;
            // The window covers x from 300 to 699 and y from 100 to 399. Mirror pixel (200, 0) is
            // screen point (300, 150), which is the window's own pixel (0, 50); mirror pixel (199,
            // 0) still shows the desktop.
            bool inWindow = sx >= 300 && sx < 700 && sy >= 100 && sy < 400;
            std::uint32_t want = inWindow ? fake::PatternPixel(window, sx - 300, sy - 100)
                                          : fake::PatternPixel(fake::Desktop(), sx, sy);
            bad += fake::Pixel(mirror, x, y) != want ? 1 : 0;
        }
    }
    EXPECT_EQ(bad, 0);
}

} // namespace
} // namespace peephole
