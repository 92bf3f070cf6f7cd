// The command line: which argument decides, and what is printed where with which status.
#include "control/options.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

namespace peephole {
namespace {

constexpr char UNKNOWN_FOO[] = "peephole: unknown argument \"foo\"; try peephole --help\n";

struct OptionCase {
    const char* name;
    std::vector<std::string> args;
    CommandLine request;
    const char* unknown; // the argument named, for UNKNOWN_ARGUMENT
    // Null means that the text on standard error is not compared; an empty string means that
    // nothing may be printed there.
    const char* err;
};

void PrintTo(const OptionCase& c, std::ostream* os)
{
    *os << c.name;
}

const OptionCase CASES[] = {
    {"None", {}, RUN_PROGRAM, nullptr, ""},
    {"Help", {"--help"}, SHOW_HELP, nullptr, ""},
    {"ShortHelp", {"-h"}, SHOW_HELP, nullptr, ""},
    {"WindowsHelp", {"/?"}, SHOW_HELP, nullptr, ""},
    {"Version", {"--version"}, SHOW_VERSION, nullptr, ""},
    // The first argument decides; what follows is not looked at.
    {"HelpThenOther", {"--help", "foo"}, SHOW_HELP, nullptr, ""},
    {"VersionThenHelp", {"--version", "--help"}, SHOW_VERSION, nullptr, ""},
    {"OtherThenHelp", {"foo", "--help"}, UNKNOWN_ARGUMENT, "foo", UNKNOWN_FOO},
    {"Other", {"foo"}, UNKNOWN_ARGUMENT, "foo", UNKNOWN_FOO},
    // Near misses are not guessed at.
    {"Abbreviated", {"--vers"}, UNKNOWN_ARGUMENT, "--vers", nullptr},
    {"WithValue", {"--help=all"}, UNKNOWN_ARGUMENT, "--help=all", nullptr},
    {"UpperCase", {"--HELP"}, UNKNOWN_ARGUMENT, "--HELP", nullptr},
    {"SingleDashLong", {"-help"}, UNKNOWN_ARGUMENT, "-help", nullptr},
    {"EndOfOptions", {"--"}, UNKNOWN_ARGUMENT, "--", nullptr},
    {"Empty", {""}, UNKNOWN_ARGUMENT, "", "peephole: unknown argument \"\"; try peephole --help\n"},
    // Control characters are spelled out, so the message stays one line.
    {"ControlCharacters",
     {"a\nb\x1b"},
     UNKNOWN_ARGUMENT,
     "a\nb\x1b",
     "peephole: unknown argument \"a\\x0ab\\x1b\"; try peephole --help\n"},
};

class Options : public testing::TestWithParam<OptionCase> {};

TEST_P(Options, DecideAndAnswer)
{
    const OptionCase& c = GetParam();
    // The program's name takes argv[0], so the argument that decides is argv[1].
    std::vector<std::string> args = {"peephole"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::vector<char*> argv;
    for (std::string& a : args) {
        // These pointers lead into the strings of `args`, so `args` must be complete before this
        // loop and stay unchanged while argv is in use.
        argv.push_back(a.data());
    }
    // C and C++ promise a null at argv[argc]. It is not counted in argc: for foo and --help, argc
    // is 3 and the vector holds 4 pointers.
    argv.push_back(nullptr);
    int argc = static_cast<int>(args.size());

    const char* unknown = nullptr;
    EXPECT_EQ(ParseCommandLine(argc, argv.data(), &unknown), c.request);
    if (c.request == UNKNOWN_ARGUMENT) {
        // Null and an empty string are different answers: the Empty case expects a pointer to "".
        ASSERT_NE(unknown, nullptr);
        // Compares the raw argument. Control characters are spelled out in the printed message,
        // not in the string handed back here.
        EXPECT_STREQ(unknown, c.unknown);
    }

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    // No expected status is -1, so an answer that fails to set the status shows up below.
    int status = -1;
    bool answered = AnswerCommandLine(argc, argv.data(), &status);
    std::string out = testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();

    switch (c.request) {
    case RUN_PROGRAM:
        EXPECT_FALSE(answered);
        EXPECT_EQ(out, "");
        break;
    case SHOW_HELP:
        EXPECT_TRUE(answered);
        EXPECT_EQ(status, 0);
        // Searching backwards from position 0 can match only at the very start, so this tests that
        // the help begins with the usage line.
        EXPECT_EQ(out.rfind("Usage: peephole [--help | --version]\n\n", 0), 0U) << out;
        EXPECT_NE(out.find("man peephole"), std::string::npos) << out;
        break;
    case SHOW_VERSION:
        EXPECT_TRUE(answered);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, std::string("peephole ") + PROJECT_VERSION_TEXT + "\n");
        break;
    case UNKNOWN_ARGUMENT:
        EXPECT_TRUE(answered);
        EXPECT_EQ(status, 2);
        EXPECT_EQ(out, "");
        break;
    }
    // The near misses carry no text, so for them the status, the empty standard output and the
    // argument named are what is checked.
    if (c.err) {
        EXPECT_EQ(err, c.err);
    }
}

// googletest allows only letters, digits and underscores in these names and wants them unique
// within the suite, so they cannot be made from arguments such as --help.
std::string CaseName(const testing::TestParamInfo<OptionCase>& info)
{
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(CommandLine, Options, testing::ValuesIn(CASES), CaseName);

} // namespace
} // namespace peephole
