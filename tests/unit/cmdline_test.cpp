// The command line: switch test, value lookup, usage text, and the Windows
// command-line splitter.
#include "frontend/cmdline.h"

#include "tests/expected_usage.h"
#include "tests/unit/enginetest.h"

namespace {

// The expected usage text; the parse cases compare the captured output with it plus one line feed.
const std::string& Usage = wanted::UsageText;

// Used in ValuesUsedWhole to show that values of 300 characters are stored whole, not cut short.
const std::string Long300 = std::string(300, 'x');

// One row per command line: the expected result and the values the settings must hold afterwards.
// U marks a setting the parse must leave as it was.
struct ParseCase {
  const char* Name;
  std::vector<std::string> Args;  // without the program itself
  bool Valid;
  int Mode;
  std::string Comm;
  std::string Pin;
  std::string File;
  bool UsagePrinted;
  // Cases that do not set it expect no fault line at all, including failures for a missing port or
  // a help switch.
  std::string Fault = "";    // the line before "No valid command line", if any
  // Rows that give no valid -b expect this rate. The test resets LineRate to DefaultLineRate
  // before parsing, so a failed rate leaves it there.
  int32_t Rate = 115200;     // the line rate of the run
};

// Settings that ParseCommandLine leaves alone keep these values.
const std::string Untouched = "<untouched>";

// EngineTest supplies Output(), the text the parse printed.
class ParseTest : public EngineTest, public ::testing::WithParamInterface<ParseCase> {};

TEST_P(ParseTest, SettingsAndOutputFollowTheArguments) {
  const ParseCase& c = GetParam();
  // Arguments[0] holds the program name, as in argv, so the cases list only what follows it.
  frontend::Arguments = {"chipfeed"};
  frontend::Arguments.insert(frontend::Arguments.end(), c.Args.begin(), c.Args.end());
  // These sentinel values show whether ParseCommandLine wrote a setting or left it alone. No row
  // expects Mode -7, so the mode is set even on a failed parse.
  bootlink::CommString = Untouched;
  bootlink::ResetPinPort = Untouched;
  frontend::FileName = Untouched;
  frontend::Mode = -7;
  // Reset on each case so that a rate from an earlier case cannot carry over into this one.
  bootlink::LineRate = bootlink::DefaultLineRate;
  EXPECT_EQ(frontend::ParseCommandLine(), c.Valid);
  EXPECT_EQ(frontend::CommandLineFault, c.Fault);
  EXPECT_EQ(bootlink::LineRate, c.Rate);
  bool rateAsked = false;
  // RateGiven must be true only for a valid run that had a -b or /b. In RateSwitchLast the run
  // fails, so RateGiven stays false even though -b was given.
  for (const std::string& arg : c.Args) rateAsked = rateAsked || arg == "-b" || arg == "/b";
  EXPECT_EQ(frontend::RateGiven, c.Valid && rateAsked) << "the start lines name the rate when it was asked for";
  EXPECT_EQ(frontend::Mode, c.Mode);
  EXPECT_EQ(bootlink::CommString, c.Comm);
  EXPECT_EQ(bootlink::ResetPinPort, c.Pin);
  EXPECT_EQ(frontend::FileName, c.File);
  // Exactly one line feed follows the usage text, and nothing is printed when the usage is not
  // shown.
  EXPECT_EQ(Output(), c.UsagePrinted ? Usage + "\n" : "");
  // Only a run that showed the usage text may end normally without going on.
  EXPECT_EQ(frontend::UsageShown, c.UsagePrinted);
  // Parsing must not open or touch the serial port; fakeserial::Calls records every call made to
  // it.
  EXPECT_TRUE(fakeserial::Calls.empty());
}

const std::string U = Untouched;

// The rows show these rules. The last argument is always the file name, even when it is also a
// value (PortAlone, PinSwitchLastAfterAValue). A valid run with no -r gets pin "-". A failed run
// leaves port, pin and file alone but still sets the mode. A help switch anywhere, even as a
// value, prints the usage. A missing port fails with no fault line, even when an argument is
// unknown. Otherwise the fault names the first unknown argument from the left.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, ParseTest,
    ::testing::Values(
        ParseCase{"NoArguments", {}, false, 1, U, U, U, true},
        ParseCase{"EmptyFirstArgument", {"", "-d", "COM1", "x.bin"}, false, 1, U, U, U, true},
        ParseCase{"Plain", {"-d", "/dev/ttyS0", "-p1", "test.binary"}, true, 1, "/dev/ttyS0", "-", "test.binary",
                  false},
        ParseCase{"NoModeMeansOne", {"-d", "COM1", "x.bin"}, true, 1, "COM1", "-", "x.bin", false},
        ParseCase{"HighestModeWins", {"-d", "COM1", "-p3", "-p1", "x.bin"}, true, 3, "COM1", "-", "x.bin", false},
        ParseCase{"ModeTwo", {"-p2", "-d", "COM1", "x.bin"}, true, 2, "COM1", "-", "x.bin", false},
        ParseCase{"LastPortWins", {"-d", "COM1", "-d", "COM2", "x.bin"}, true, 1, "COM2", "-", "x.bin", false},
        ParseCase{"SlashSwitches", {"/d", "COM1", "/p2", "x.bin"}, true, 2, "COM1", "-", "x.bin", false},
        ParseCase{"CaseMatters", {"-D", "COM1", "x.bin"}, false, 1, U, U, U, false},
        ParseCase{"NotSwitches", {"-d", "COM1", "-P3", "-p22", "--p3", "p3", "-p3x", "-hh", "/H", "x.bin"}, false, 1,
                  U, U, U, false, "Unknown argument: -P3"},
        ParseCase{"PortSwitchMustBeExact", {"-dev", "COM1", "x.bin"}, false, 1, U, U, U, false},
        ParseCase{"HelpWinsOverAll", {"-d", "COM1", "-h", "x.bin"}, false, 1, U, U, U, true},
        ParseCase{"HelpSetsModeFirst", {"-p3", "/h"}, false, 3, U, U, U, true},
        ParseCase{"HelpAsAValueStillCounts", {"-d", "-h", "x.bin"}, false, 1, U, U, U, true},
        ParseCase{"PortAlone", {"-d", "COM1"}, true, 1, "COM1", "-", "COM1", false},
        ParseCase{"SwitchLast", {"x.bin", "-d"}, false, 1, U, U, U, false, "Unknown argument: x.bin"},
        ParseCase{"DashPin", {"-d", "COM1", "-r", "-", "x.bin"}, true, 1, "COM1", "-", "x.bin", false},
        ParseCase{"PinSwitchLast", {"-d", "COM1", "x.bin", "-r"}, false, 1, U, U, U, false, "Unknown argument: x.bin"},
        ParseCase{"PinSwitchLastAfterAValue", {"-d", "COM1", "-r"}, true, 1, "COM1", "", "-r", false},
        ParseCase{"GpioPin", {"-d", "/dev/ttyS1", "/r", "gpio186", "-p2", "img"}, true, 2, "/dev/ttyS1", "gpio186",
                  "img", false},
        ParseCase{"LastPinWins", {"-r", "gpio1", "-d", "COM1", "-r", "gpio2", "x"}, true, 1, "COM1", "gpio2", "x",
                  false},
        ParseCase{"ValuesUsedWhole", {"-d", Long300, "-r", Long300 + "r", Long300 + "f"}, true, 1, Long300,
                  Long300 + "r", Long300 + "f", false},
        ParseCase{"ModeSwitchAsFileName", {"-d", "COM1", "-p2"}, true, 2, "COM1", "-", "-p2", false},
        // Every argument is a switch, the value of -d, -r or -b, or the last
        // one; the first one from the left that is none of these stops the run.
        ParseCase{"UnknownOptionFirst", {"-x", "-d", "COM1", "--verbose", "x.bin"}, false, 1, U, U, U, false,
                  "Unknown argument: -x"},
        ParseCase{"MistypedMode", {"-d", "COM1", "-p", "2", "x.bin"}, false, 1, U, U, U, false,
                  "Unknown argument: -p"},
        ParseCase{"StrayWord", {"-d", "COM1", "extra", "x.bin"}, false, 1, U, U, U, false,
                  "Unknown argument: extra"},
        ParseCase{"EmptyArgumentInside", {"-d", "COM1", "", "x.bin"}, false, 1, U, U, U, false,
                  "Unknown argument: "},
        ParseCase{"EverySwitchKnown",
                  {"-d", "COM1", "/q", "-q", "-p1", "/p2", "-r", "gpio7", "/b", "230400", "-l", "-V", "--version",
                   "x.bin"},
                  true, 2, "COM1", "gpio7", "x.bin", false, "", 230400},
        ParseCase{"ValuesMayLookLikeAnything", {"-r", "-x", "-d", "--", "-b", "9600", "x.bin"}, true, 1, "--", "-x",
                  "x.bin", false, "", 9600},
        ParseCase{"HelpWinsOverAnUnknownArgument", {"-d", "COM1", "-x", "-h", "x.bin"}, false, 1, U, U, U, true},
        ParseCase{"NoPortWinsOverAnUnknownArgument", {"-x", "x.bin"}, false, 1, U, U, U, false},
        // The line rate: a decimal whole number from 300 to 4,000,000; the last -b wins.
        ParseCase{"Rate", {"-d", "COM1", "-b", "230400", "x.bin"}, true, 1, "COM1", "-", "x.bin", false, "", 230400},
        ParseCase{"LastRateWins", {"-b", "9600", "-d", "COM1", "-b", "57600", "x.bin"}, true, 1, "COM1", "-",
                  "x.bin", false, "", 57600},
        ParseCase{"LowestRate", {"-d", "COM1", "-b", "300", "x.bin"}, true, 1, "COM1", "-", "x.bin", false, "", 300},
        ParseCase{"HighestRate", {"-d", "COM1", "-b", "4000000", "x.bin"}, true, 1, "COM1", "-", "x.bin", false, "",
                  4000000},
        ParseCase{"RateDefaultWritten", {"-d", "COM1", "-b", "115200", "x.bin"}, true, 1, "COM1", "-", "x.bin", false,
                  "", 115200},
        ParseCase{"RateWord", {"-d", "COM1", "-b", "fast", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: fast"},
        ParseCase{"RateZero", {"-d", "COM1", "-b", "0", "x.bin"}, false, 1, U, U, U, false, "Invalid line rate: 0"},
        ParseCase{"RateWithUnit", {"-d", "COM1", "-b", "12k", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: 12k"},
        ParseCase{"RateTooLow", {"-d", "COM1", "-b", "299", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: 299"},
        ParseCase{"RateTooHigh", {"-d", "COM1", "-b", "4000001", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: 4000001"},
        ParseCase{"RateSigned", {"-d", "COM1", "-b", "+9600", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: +9600"},
        ParseCase{"RateHuge", {"-d", "COM1", "-b", "99999999999999999999", "x.bin"}, false, 1, U, U, U, false,
                  "Invalid line rate: 99999999999999999999"},
        ParseCase{"RateSwitchLast", {"-d", "COM1", "-b"}, false, 1, U, U, U, false, "Invalid line rate: "},
        ParseCase{"EmptyPortValue", {"-d", "", "x.bin"}, true, 1, "", "-", "x.bin", false}),
    [](const auto& info) { return std::string(info.param.Name); });

TEST(UsageText, IsTheSevenSegmentsJoinedByLineFeedCarriageReturn) {
  const std::string text = frontend::UsageText();
  // Checking the size as well as the text catches a change made to both the expected text and
  // UsageText together.
  EXPECT_EQ(text, Usage);
  EXPECT_EQ(text.size(), 238u);
}

// ---- Splitting a Windows command line ----

struct SplitCase {
  // The test case's name, the raw command-line text, and the items it must split into.
  const char* Name;
  std::string Text;
  std::vector<std::string> Items;
};

// A plain fixture: splitting is checked only through the result for the given text.
class SplitTest : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitTest, ItemsFollowBlanksAndQuotes) { EXPECT_EQ(frontend::SplitCommandLine(GetParam().Text), GetParam().Items); }

// The rows show these rules. Every byte up to 0x20 separates items, while 0x7F and higher bytes
// stay inside them. Each double quote switches quoting on or off and is dropped, so "a""b c" gives
// ab c. An unclosed quote runs to the end of the text, and backslashes are kept as plain
// characters.
INSTANTIATE_TEST_SUITE_P(
    CommandLine, SplitTest,
    ::testing::Values(
        SplitCase{"Empty", "", {}},
        SplitCase{"OnlyBlanks", " \t ", {}},
        SplitCase{"Plain", "chipfeed.exe -d COM1 -p1 x.bin", {"chipfeed.exe", "-d", "COM1", "-p1", "x.bin"}},
        SplitCase{"RunsOfBlanks", "  a   b\t\tc  ", {"a", "b", "c"}},
        SplitCase{"ControlCharactersSeparate", "a\x01" "b\x1F" "c\x20" "d", {"a", "b", "c", "d"}},
        SplitCase{"HighBytesDoNot", "a\x7F" "b \xE9t\xE9", {"a\x7F" "b", "\xE9t\xE9"}},
        SplitCase{"QuotedProgramPath",
                  "\"C:\\Program Files\\chipfeed.exe\" -d COM1",
                  {"C:\\Program Files\\chipfeed.exe", "-d", "COM1"}},
        SplitCase{"QuotesInsideAnItem", "p a\"b c\"d", {"p", "ab cd"}},
        SplitCase{"DoubledQuoteOutside", "p a\"\"b", {"p", "ab"}},
        SplitCase{"DoubledQuoteInside", "p \"a\"\"b c\"", {"p", "ab c"}},
        SplitCase{"UnclosedQuote", "p \"a b", {"p", "a b"}},
        SplitCase{"TabInsideQuotes", "p \"a\tb\"", {"p", "a\tb"}},
        SplitCase{"BackslashIsPlain", "p C:\\dir\\x.bin", {"p", "C:\\dir\\x.bin"}}),
    [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
