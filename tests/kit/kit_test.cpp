// The kit's own tests: the places where a fault of the kit would make a
// fault of chipfeed pass unseen (a record read wrong, a report taken apart
// wrong, an output compared wrong, a status or a time-out reported wrong).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/kit/lines.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/report.h"
#include "tests/kit/transcript.h"

namespace {

// ---- chipsim's record ------------------------------------------------------

// Shaped as chipsim writes it: longs broken over lines, -1 for "none", times
// with fractions, acknowledgements as objects in an array.
const char* const SampleRecord = R"({
  "now_ms": 812.25,
  "rcfast_mhz": 12,
  "ack_delay_ms": -1,
  "accept_any_image": false,
  "contacts": [
    {"number": 1, "cause": "flush", "command": 0, "count": -1, "checksum": "not checked", "launched": false,
     "acks": [], "rejection": "", "longs": []},
    {"number": 2, "cause": "echo byte \"F9\"", "command": 1, "count": 4, "checksum": "ok", "launched": true,
     "acks": [{"name": "ram", "fail": false, "echoes": 1, "answered": true, "start_ms": 1.5e2}],
     "rejection": "", "longs": [0, 1,
      4294967295, 2147483648]}
  ]
}
)";

// Covers a -1 that must stay a number, a fractional time, an exponent, an escaped quote inside a
// string, empty arrays, and longs split over lines.
TEST(KitRecord, ReadsARecordShapedLikeChipsims) {
  const kit::Json record = kit::ParseJson(SampleRecord);
  EXPECT_EQ(kit::Number(record, "now_ms"), 812.25);
  // A -1 is read as an ordinary number; it is neither a missing field nor an error.
  EXPECT_EQ(kit::Number(record, "ack_delay_ms"), -1);
  EXPECT_FALSE(kit::Flag(record, "accept_any_image"));
  const auto& contacts = kit::Contacts(record);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(kit::Number(contacts[0], "count"), -1);
  EXPECT_EQ(kit::Text(contacts[0], "checksum"), "not checked");
  EXPECT_TRUE(kit::LongsOf(contacts[0]).empty());
  EXPECT_EQ(kit::Text(contacts[1], "cause"), "echo byte \"F9\"");
  // The longs span a line break and include the top of the 32-bit range: 4294967295 is 0xFFFFFFFF
  // and 2147483648 is 0x80000000.
  EXPECT_EQ(kit::LongsOf(contacts[1]), (std::vector<std::uint32_t>{0, 1, 0xFFFFFFFF, 0x80000000}));
  const auto& acks = kit::Items(contacts[1], "acks");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_EQ(kit::Text(acks[0], "name"), "ram");
  EXPECT_TRUE(kit::Flag(acks[0], "answered"));
  // The exponent form 1.5e2 reads as 150.
  EXPECT_EQ(kit::Number(acks[0], "start_ms"), 150);
}

TEST(KitRecord, StringsKeepEveryEscapedCharacter) {
  struct Case {
    const char* Json;
    std::string Text;
  };
  const Case cases[] = {
      {R"("a\"b\\c\/d")", "a\"b\\c/d"},
      {R"("\n\r\t\b\f")", "\n\r\t\b\f"},
      {R"("\u0041\u00e9\u753b")", "A\xC3\xA9\xE7\x94\xBB"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("")", ""},
  };
  for (const Case& c : cases) {
    const kit::Json value = kit::ParseJson(c.Json);
    EXPECT_EQ(value.Type, kit::Json::String) << c.Json;
    EXPECT_EQ(value.Text, c.Text) << c.Json;
  }
}

TEST(KitRecord, MalformedTextIsRefused) {
  // Besides broken syntax, the refused inputs include a duplicate key, a raw line break inside a
  // string, text after the value, a leading +, hex, nan and inf.
  for (const char* text : {"", "   ", "{", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "[1 2]", "[1,]", "tru", "nul",
                           "\"open", "\"bad \\q escape\"", "\"\\u12\"", "{\"a\":1}x", "0x10", "+1", "-", "1e",
                           "nan", "inf", "{\"a\":1,\"a\":2}", "\"line\nbreak\""}) {
    EXPECT_THROW(kit::ParseJson(text), std::runtime_error) << "\"" << text << "\"";
  }
}

TEST(KitRecord, AFieldMissingOrOfAnotherTypeIsAnError) {
  // Each field has the wrong type for its accessor: the string "7" is not converted to a number, 1
  // is not a bool, and contacts is an object rather than an array.
  const kit::Json record = kit::ParseJson(R"({"count": "7", "flag": 1, "contacts": {}, "longs": [1, -1, 1.5, 4294967296]})");
  EXPECT_THROW(kit::At(record, "missing"), std::runtime_error);
  EXPECT_THROW(kit::Number(record, "count"), std::runtime_error);
  EXPECT_THROW(kit::Flag(record, "flag"), std::runtime_error);
  EXPECT_THROW(kit::Text(record, "flag"), std::runtime_error);
  EXPECT_THROW(kit::Contacts(record), std::runtime_error);
  // Looking up a key on an array throws instead of returning nothing.
  EXPECT_THROW(kit::At(kit::ParseJson("[1]"), "count"), std::runtime_error);
  // Each long is outside what a 32-bit long can hold: it is negative, a fraction, one above
  // 4294967295, or a string.
  for (const char* longs : {R"({"longs": [-1]})", R"({"longs": [1.5]})", R"({"longs": [4294967296]})",
                            R"({"longs": ["1"]})"}) {
    EXPECT_THROW(kit::LongsOf(kit::ParseJson(longs)), std::runtime_error) << longs;
  }
}

// ---- lines and the failure report -----------------------------------------

TEST(KitLines, SplitOnlyAtTheGivenLineEnd) {
  struct Case {
    std::string Text, LineEnd;
    std::vector<std::string> Lines;
  };
  // A final line end adds no empty last line, "\n\n" gives two empty lines, and text is split only
  // at the given line end: a lone \n stays inside a CRLF line, and a \r stays at the end of an LF
  // line.
  const Case cases[] = {
      {"a\nb\n", "\n", {"a", "b"}},
      {"a\nb", "\n", {"a", "b"}},
      {"\n\n", "\n", {"", ""}},
      {"", "\n", {}},
      {"a\r\nb\r\n", "\r\n", {"a", "b"}},
      {"a\nb\r\n\r\n", "\r\n", {"a\nb", ""}},
      {"a\r\nb\n", "\n", {"a\r", "b"}},
  };
  for (const Case& c : cases) EXPECT_EQ(kit::SplitLines(c.Text, c.LineEnd), c.Lines) << testing::PrintToString(c.Text);
}

TEST(KitReport, TakesAWholeReportApart) {
  // An empty Problem means the report parsed. At and Addresses hold the hex digits without the $,
  // and each address line is indented by two blanks.
  const kit::Report abort = kit::ParseReport(
      "An unhandled exception occurred at $000061B6 :\nEAbort : Operation aborted\n  $000061B6\n\n");
  EXPECT_EQ(abort.Problem, "");
  EXPECT_EQ(abort.At, "000061B6");
  EXPECT_EQ(abort.Type, "EAbort");
  EXPECT_EQ(abort.Message, "Operation aborted");
  EXPECT_EQ(abort.Addresses, std::vector<std::string>{"000061B6"});

  // The same report with CRLF line ends parses when "\r\n" is given as the line end.
  const kit::Report io = kit::ParseReport(
      "An unhandled exception occurred at $0040A1F0 :\r\nEInOutError : Image file is empty\r\n"
      "  $0040A1F0\r\n  $00401234\r\n  $0040FFFF\r\n\r\n",
      "\r\n");
  EXPECT_EQ(io.Problem, "");
  EXPECT_EQ(io.Type, "EInOutError");
  EXPECT_EQ(io.Message, "Image file is empty");
  EXPECT_EQ(io.Addresses, (std::vector<std::string>{"0040A1F0", "00401234", "0040FFFF"}));
}

TEST(KitReport, ABrokenReportSaysWhatIsWrong) {
  const std::string first = "An unhandled exception occurred at $000061B6 :\n";
  const std::string type = "EAbort : Operation aborted\n";
  struct Case {
    const char* What;
    std::string Text;
    std::string LineEnd = "\n";
  };
  // Each case breaks exactly one rule: eight upper-case hex digits, a trailing colon, the " : "
  // separator, a two-blank indent, at least one address, a closing empty line with nothing after
  // it, and the given line end.
  const Case cases[] = {
      {"lower-case digits", "An unhandled exception occurred at $000061b6 :\n" + type + "  $000061B6\n\n"},
      {"seven digits", "An unhandled exception occurred at $00061B6 :\n" + type + "  $000061B6\n\n"},
      {"no colon at the end", "An unhandled exception occurred at $000061B6\n" + type + "  $000061B6\n\n"},
      {"no type separator", first + "EAbort: Operation aborted\n  $000061B6\n\n"},
      {"no address line", first + type + "\n"},
      {"one blank before the address", first + type + " $000061B6\n\n"},
      {"no empty line", first + type + "  $000061B6\n"},
      {"a line after the empty line", first + type + "  $000061B6\n\nProgram aborted\n"},
      {"LF lines in Windows output", first + type + "  $000061B6\n\n", "\r\n"},
      {"only the first line", first},
      {"nothing", ""},
  };
  for (const Case& c : cases) EXPECT_NE(kit::ParseReport(c.Text, c.LineEnd).Problem, "") << c.What;
}

TEST(KitReport, AMismatchIsFoundInTypeMessageAndAddresses) {
  const std::string first = "An unhandled exception occurred at $00001000 :\n";
  struct Case {
    const char* What;
    std::string Text, Type, Message;
    bool Good;
  };
  // An EAbort report must have exactly one address, while an EInOutError may list callers. In
  // both, the first address must equal the one after "occurred at".
  const Case cases[] = {
      {"the abort", first + "EAbort : Operation aborted\n  $00001000\n\n", "EAbort", "Operation aborted", true},
      {"an input/output error with callers", first + "EInOutError : Access denied\n  $00001000\n  $00002000\n\n",
       "EInOutError", "Access denied", true},
      {"an abort with two addresses", first + "EAbort : Operation aborted\n  $00001000\n  $00002000\n\n", "EAbort",
       "Operation aborted", false},
      {"a first address that is not the failure's", first + "EInOutError : Access denied\n  $00002000\n\n",
       "EInOutError", "Access denied", false},
      {"another message", first + "EInOutError : File not found\n  $00001000\n\n", "EInOutError", "Access denied",
       false},
      {"another type", first + "EAbort : Access denied\n  $00001000\n\n", "EInOutError", "Access denied", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kit::ReportMismatch(kit::ParseReport(c.Text), c.Type, c.Message).empty(), c.Good) << c.What;
  }
}

TEST(KitReport, FindsTheLastReportInAnOutput) {
  const std::vector<std::string> lines{"reset DTR",
                                       "An unhandled exception occurred at $00000001 :",
                                       "No Propeller hardware found on /dev/ttyUSB0",
                                       "An unhandled exception occurred at $00000002 :",
                                       "EAbort : Operation aborted",
                                       "  $00000002",
                                       ""};
  EXPECT_EQ(kit::FindReport(lines), 3u);
  // This overload parses a report starting at the given index of an already split output.
  EXPECT_EQ(kit::ParseReport(lines, 3).At, "00000002");
  // With no report, the result is the line count, here 2.
  EXPECT_EQ(kit::FindReport({"reset DTR", "Program aborted"}), 2u);
}

// ---- comparing chipfeed's output -------------------------------------------

TEST(KitTranscript, AWholeOutputAgreesOnlyWithItsOwnLines) {
  const std::vector<std::uint32_t> longs{1, 0xFFFFFFFF};
  // The expected transcript is built from kit pieces, while good spells the same run out by hand,
  // so the pieces themselves are checked against a literal output.
  kit::Lines expected = kit::StartAndListing("a.bin", "/dev/p", 1, longs);
  kit::Append(expected, kit::Detection("/dev/p", 1));
  kit::Append(expected, kit::Download(1, longs, 1));
  kit::Append(expected, kit::AbortWith("RAM checksum error on /dev/p"));
  const std::vector<std::string> good{"Test Reset Pin 10",
                                      "chipfeed will send : a.bin to /dev/p in Mode 1",
                                      " resetpin : -",
                                      "File size : 2",
                                      "file read2",
                                      "0 00001",
                                      "1 FFFFFFFF",
                                      "reset DTR",
                                      "reset DTR",
                                      "Hardware version 1 found on /dev/p.",
                                      "reset DTR",
                                      "Loading RAM",
                                      "Buffer length : 2",
                                      " i :0 Buffer[i] :1",
                                      " i :1 Buffer[i] :4294967295",
                                      "Verifying RAM",
                                      "RAM checksum error on /dev/p",
                                      "Program aborted",
                                      "An unhandled exception occurred at $0000ABCD :",
                                      "EAbort : Operation aborted",
                                      "  $0000ABCD",
                                      ""};
  // The abort address in the output is $0000ABCD, which the expected lines never name, so any
  // address is accepted.
  EXPECT_EQ(kit::CompareOutput(kit::JoinLines(good), expected), "");
  EXPECT_EQ(kit::CompareOutput(kit::JoinLines(good, "\r\n"), expected, "\r\n"), "");

  struct Case {
    const char* What;
    std::string Output;
    std::string LineEnd = "\n";
  };
  // Each helper makes a copy of good with exactly one line replaced or removed, so a case tests a
  // single difference.
  auto changed = [&](std::size_t at, const std::string& text) {
    std::vector<std::string> lines = good;
    lines[at] = text;
    return kit::JoinLines(lines);
  };
  auto without = [&](std::size_t at) {
    std::vector<std::string> lines = good;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
    return kit::JoinLines(lines);
  };
  // Dropping the final line end removes the report's closing empty line.
  std::string noEmptyLine = kit::JoinLines(good);
  noEmptyLine.pop_back();
  const Case cases[] = {
      {"a long listed wrong", changed(6, "1 FFFFFFFE")},
      {"a long sent wrong", changed(14, " i :1 Buffer[i] :4294967294")},
      {"another reason", changed(16, "Hardware lost on /dev/p")},
      {"an abort report with a second address", changed(21, "  $00000001") + "\n"},
      {"an input/output error in place of the abort", changed(19, "EInOutError : Operation aborted")},
      {"a line more", kit::JoinLines(good) + "reset DTR\n"},
      {"a line less", without(9)},
      {"the report's empty line missing", noEmptyLine},
      {"LF line ends in Windows output", kit::JoinLines(good), "\r\n"},
  };
  for (const Case& c : cases) EXPECT_NE(kit::CompareOutput(c.Output, expected, c.LineEnd), "") << c.What;
}

TEST(KitTranscript, PatternsAndRepeatsMatchWholeLines) {
  // Patterns must match a whole line. The true flag lets a line repeat, but it must still appear
  // at least once.
  const kit::Lines expected{kit::Matching("reset (DTR|gpio186)"), kit::Matching(" i :[0-9]+ .*", true),
                            kit::Exact("Verifying RAM")};
  EXPECT_EQ(kit::CompareOutput("reset gpio186\n i :0 B\n i :1 B\nVerifying RAM\n", expected), "");
  EXPECT_NE(kit::CompareOutput("reset DTRx\n i :0 B\nVerifying RAM\n", expected), "") << "a pattern matches whole lines";
  EXPECT_NE(kit::CompareOutput("reset DTR\nVerifying RAM\n", expected), "") << "a repeated line comes at least once";
  // An output whose last line lacks its line end is refused.
  EXPECT_NE(kit::CompareOutput("reset DTR\n i :0 B\nVerifying RAM", expected), "") << "the last line's end";
}

// ---- running programs ------------------------------------------------------

TEST(KitProcess, StatusIsTheExitStatusOr128PlusTheSignal) {
  for (int code : {0, 1, 217, 255}) {
    const kit::RunResult run = kit::Run({"sh", "-c", "exit " + std::to_string(code)}, 30);
    EXPECT_EQ(run.Status, code);
    EXPECT_FALSE(run.TimedOut);
  }
  // A program killed by a signal reports 128 plus the signal number, the same way the shell does.
  for (int signal : {SIGSEGV, SIGKILL, SIGTERM, SIGPIPE}) {
    const kit::RunResult run = kit::Run({"sh", "-c", "kill -" + std::to_string(signal) + " $$"}, 30);
    EXPECT_EQ(run.Status, 128 + signal) << "signal " << signal;
    EXPECT_FALSE(run.TimedOut);
  }
  // A program that cannot be started throws instead of returning a status.
  EXPECT_THROW(kit::Run({"/nonexistent/program"}, 30), std::runtime_error);
}

TEST(KitProcess, OutputAndErrorAreCapturedApartAndInputIsEmpty) {
  // cat ends only when its input is at an end, so a quick status 0 shows that the program's
  // standard input is empty.
  const kit::RunResult run = kit::Run({"sh", "-c", "cat; printf 'out\\n'; printf 'err\\n' >&2"}, 30);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Out, "out\n");
  EXPECT_EQ(run.Err, "err\n");
  EXPECT_LT(run.Seconds, 10);
}

TEST(KitProcess, AClosedStreamIsNoDescriptorAtAll) {
  // The shell checks /proc for its own descriptor 1. With NoStream it finds none and exits 1;
  // NullStream gives it /dev/null, so it exits 0.
  const std::vector<std::string> hasOutput{"sh", "-c", "[ -e /proc/$$/fd/1 ]"};
  EXPECT_EQ(kit::Run(kit::Program(hasOutput, kit::NoStream()), 30).Status, 1);
  EXPECT_EQ(kit::Run(kit::Program(hasOutput, kit::NullStream()), 30).Status, 0);
}

TEST(KitProcess, ATimeOutStopsTheProgramAndSaysSo) {
  // On a time-out the program first gets SIGTERM, hence 128 + SIGTERM, and Seconds is at least the
  // time-out.
  const kit::RunResult run = kit::Run({"sh", "-c", "exec sleep 30"}, 0.3);
  EXPECT_TRUE(run.TimedOut);
  EXPECT_EQ(run.Status, 128 + SIGTERM);
  EXPECT_GE(run.Seconds, 0.3);
  EXPECT_LT(run.Seconds, 5);

  // One that ignores SIGTERM is killed after the grace time.
  const kit::RunResult stubborn = kit::Run({"sh", "-c", "trap '' TERM; exec sleep 30"}, 0.3);
  EXPECT_TRUE(stubborn.TimedOut);
  // Only SIGKILL ends a program that ignores SIGTERM, and the status says so.
  EXPECT_EQ(stubborn.Status, 128 + SIGKILL);
  EXPECT_LT(stubborn.Seconds, 10);
}

TEST(KitProcess, ABackgroundProgramIsWaitedForAndStopped) {
  const pid_t pid = kit::Start({"sh", "-c", "exec sleep 30"}, "/dev/null", "/dev/null");
  // A Wait that times out returns -1 and leaves the program running.
  EXPECT_EQ(kit::Wait(pid, 0.1), -1) << "still running";
  EXPECT_EQ(kit::Stop(pid), 128 + SIGTERM);
  // true exits at once while the readiness check never succeeds, so StartUntil throws.
  EXPECT_THROW(kit::StartUntil(kit::Program({"true"}, kit::NullStream(), kit::NullStream()), [] { return false; }),
               std::runtime_error)
      << "a program that ends before it is ready";
}

}  // namespace
