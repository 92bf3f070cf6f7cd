// The window picker: which window the space bar takes, and what the readout shows meanwhile.
#include "mirror/mirror.h"
#include "platform/fake/fake.h"

#include <gtest/gtest.h>

#include <algorithm>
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

const std::string PROMPT = "Select window and Hit Spacekey.\n\n";
const std::optional<POINT> FAILED;

HWND Pick(std::string* out)
{
    testing::internal::CaptureStdout();
    HWND picked = PickWindow();
    *out = testing::internal::GetCapturedStdout();
    return picked;
}

DWORD Readouts(const std::string& out)
{
    return static_cast<DWORD>(std::count(out.begin(), out.end(), '\r'));
}

struct SampleCase {
    const char* name;
    std::vector<std::optional<POINT>> cursor;
    DWORD spaceAt;
    const char* readouts;
    int picked; // index into the windows below
};

void PrintTo(const SampleCase& c, std::ostream* os)
{
    *os << c.name;
}

// Windows at (0, 0) and under A, B and C; the space bar comes after the readouts shown.
const POINT A = {150, 150}, B = {450, 150}, C = {750, 150};
const SampleCase SAMPLES[] = {
    {"UsesTheShownPositionNotTheCursorAtTheKey", {A, B, C}, 6, " 150: 150\r 450: 150\r", 2},
    {"FailedReadRepeatsTheLastPosition",
     {A, FAILED, FAILED, C},
     9,
     " 150: 150\r 150: 150\r 150: 150\r",
     1},
    {"SpaceWaitingAtTheFirstPollReadsTheCursorThen", {C}, 0, "", 3},
    {"EveryReadFailedReadsTheCursorAtTheKey", {FAILED, FAILED, C}, 6, "   0:   0\r   0:   0\r", 3},
    {"EveryReadFailedEvenAtTheKeyUsesTheShownOrigin",
     {FAILED, FAILED, FAILED},
     6,
     "   0:   0\r   0:   0\r",
     0},
};

class PickSamples : public testing::TestWithParam<SampleCase> {};

TEST_P(PickSamples, PickTheWindowThere)
{
    const SampleCase& c = GetParam();
    fake::Reset();
    const HWND windows[] = {fake::AddWindow(0, 0, 50, 50), fake::AddWindow(100, 100, 200, 200),
                            fake::AddWindow(400, 100, 200, 200),
                            fake::AddWindow(700, 100, 200, 200)};
    fake::ScriptCursor(c.cursor);
    fake::TypeKeys({' '}, c.spaceAt);
    std::string out;
    EXPECT_EQ(Pick(&out), windows[c.picked]);
    EXPECT_EQ(out, PROMPT + c.readouts);
    EXPECT_EQ(fake::Now(), 3 * Readouts(out)) << "one 3 ms pause after each readout";
}

INSTANTIATE_TEST_SUITE_P(Picker, PickSamples, testing::ValuesIn(SAMPLES), CaseName<SampleCase>);

struct KeysCase {
    const char* name;
    std::vector<int> keys; // typed after the first readout, all at once
    int readouts;
};

void PrintTo(const KeysCase& c, std::ostream* os)
{
    *os << c.name;
}

const KeysCase KEYS[] = {
    {"SpaceAlone", {' '}, 1},
    {"OtherCodesEachCostAPass", {'q', 'Q', '\r', 27, 'a', 255, -1, ' '}, 8},
    {"FunctionKeyPairCostsTwoPasses", {224, 72, 0, 68, ' '}, 5},
    {"SecondCodeOfAPairPicksWhenItIsSpace", {224, 32}, 2},
};

class PickKeys : public testing::TestWithParam<KeysCase> {};

TEST_P(PickKeys, OnlySpacePicksAndTheReadoutGoesOn)
{
    const KeysCase& c = GetParam();
    fake::Reset();
    // The cursor moves 10 px a pass, each step over a window of its own.
    std::vector<std::optional<POINT>> path;
    std::vector<HWND> under;
    for (int i = 0; i < 12; ++i) {
        under.push_back(fake::AddWindow(100 + 10 * i, 500, 10, 10));
        path.push_back(POINT{105 + 10 * i, 505});
    }
    fake::ScriptCursor(path);
    fake::TypeKeys(c.keys, 3);
    std::string out;
    EXPECT_EQ(Pick(&out), under[static_cast<std::size_t>(c.readouts - 1)]);
    EXPECT_EQ(out.substr(0, PROMPT.size()), PROMPT);
    EXPECT_EQ(Readouts(out), static_cast<DWORD>(c.readouts));
    EXPECT_EQ(fake::Now(), 3 * static_cast<DWORD>(c.readouts));
}

INSTANTIATE_TEST_SUITE_P(Picker, PickKeys, testing::ValuesIn(KEYS), CaseName<KeysCase>);

// Whatever the desktop reports is the target: a child control, the desktop, a window on a
// monitor left of the primary one, or null off every monitor.
TEST(Picker, TakesWhateverWindowIsAtThePoint)
{
    fake::Reset(1920, 1080);
    fake::AddScreen(-1280, 0, 1280, 1024);
    HWND parent = fake::AddWindow(200, 100, 800, 600);
    HWND child = fake::AddWindow(300, 200, 400, 300, parent);
    HWND left = fake::AddWindow(-600, 100, 300, 300);
    struct {
        POINT at;
        HWND picked;
    } const cases[] = {
        {{510, 310}, child},
        {{210, 110}, parent},
        {{1500, 900}, fake::Desktop()},
        {{-450, 200}, left},
        {{-1000, 900}, fake::Desktop()},
        {{-1500, 10}, nullptr},
        {{1920, 10}, nullptr},
        {{-100, 1050}, nullptr},
    };
    for (const auto& c : cases) {
        fake::ScriptCursor({c.at});
        fake::TypeKeys({' '}, fake::Now() + 3);
        std::string out;
        EXPECT_EQ(Pick(&out), c.picked) << "at " << c.at.x << "," << c.at.y;
    }
}

} // namespace
} // namespace peephole
