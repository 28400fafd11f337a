// The bash completion of chipfeed (packaging/completion/chipfeed), run in a
// real, non-interactive bash: the script is sourced, the completion
// variables are set as bash sets them for a command line and a cursor, the
// completion function is called with the arguments bash gives it, and
// COMPREPLY is compared with what the user must be offered. Ports and pins
// come from a /dev and a /sys tree the test makes; file names from a folder
// of its own.
//
// compopt only works while bash is really completing; the test replaces it
// with a function that records the options asked for (nosort, which keeps
// the ports in their order; filenames, which has bash quote what it
// inserts and mark folders).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/files.h"
#include "tests/kit/process.h"

namespace {

using Lines = std::vector<std::string>;

// Whether bash is on PATH.
bool HaveBash() {
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');)
    if (!folder.empty() && access((folder + "/bash").c_str(), X_OK) == 0) return true;
  return false;
}

// What bash hands a completion function for a command line.
struct Call {
  std::string Line;    // COMP_LINE
  size_t Point = 0;    // COMP_POINT, in bytes
  Lines Words;         // COMP_WORDS
  size_t Word = 0;     // COMP_CWORD
  std::string Cur;     // $2: the text completion replaces, unquoted
  std::string Prev;    // $3: the word before
};

// The call for Typed, whose cursor is at '|' (or at the end), split as bash
// splits it with its default COMP_WORDBREAKS: at blanks, and around each
// colon, which is a word of its own; quotes hold a word together.
Call AsBashCalls(std::string Typed) {
  Call call;
  call.Point = std::min(Typed.find('|'), Typed.size());
  if (call.Point < Typed.size()) Typed.erase(call.Point, 1);
  call.Line = Typed;
  struct Piece {
    size_t Begin, End;
  };
  std::vector<Piece> pieces;
  for (size_t i = 0; i < Typed.size();) {
    if (Typed[i] == ' ') {
      ++i;
    } else if (Typed[i] == ':') {
      pieces.push_back({i, i + 1});
      ++i;
    } else {
      const size_t begin = i;
      for (char quote = 0; i < Typed.size() && (quote || (Typed[i] != ' ' && Typed[i] != ':')); ++i)
        if (quote ? Typed[i] == quote : Typed[i] == '"' || Typed[i] == '\'') quote = quote ? 0 : Typed[i];
      pieces.push_back({begin, i});
    }
  }
  // The word under the cursor: the piece it is in or at the end of, or a
  // new empty one after a blank.
  auto at = std::find_if(pieces.begin(), pieces.end(), [&](const Piece& p) { return p.End >= call.Point; });
  if (at == pieces.end() || at->Begin > call.Point) at = pieces.insert(at, {call.Point, call.Point});
  call.Word = static_cast<size_t>(at - pieces.begin());
  for (const Piece& piece : pieces) call.Words.push_back(Typed.substr(piece.Begin, piece.End - piece.Begin));
  const std::string& word = call.Words[call.Word];
  call.Cur = word == ":" ? "" : word.substr(0, call.Point - at->Begin);
  call.Cur.erase(std::remove_if(call.Cur.begin(), call.Cur.end(), [](char c) { return c == '"' || c == '\''; }),
                 call.Cur.end());
  if (call.Word > 0) call.Prev = call.Words[call.Word - 1];
  return call;
}

// The script bash runs for one call: the completion sourced, compopt
// recorded, the call made; prints the registration, each completion and
// each compopt request on a line of its own.
const char* const Harness = R"SH(
script=$1 dev=$2 sys=$3 dir=$4 COMP_LINE=$5 COMP_POINT=$6 COMP_CWORD=$7 cur=$8 prev=$9
shift 9
COMP_WORDS=("$@")
COMP_WORDBREAKS=$' \t\n"'"'"'><=;|&(:'
export CHIPFEED_COMPLETION_DEV=$dev CHIPFEED_COMPLETION_SYS=$sys
cd "$dir" || exit 90
source "$script" || exit 91
compopt() { printf 'compopt:%s\n' "$*"; }
printf 'registered:%s\n' "$(complete -p chipfeed)"
_chipfeed chipfeed "$cur" "$prev"
printf 'reply:%s\n' "${COMPREPLY[@]}"
)SH";

struct Result {
  int Status = -1;
  std::string Err;
  std::string Registered;  // what "complete -p chipfeed" shows
  Lines Replies, Options;
};

class Completion : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveBash()) GTEST_SKIP() << "bash not found on PATH: the completion script cannot be tested here";
    Root = kit::MakeTempDir("chipfeed-completion");
    Dev = Root + "/dev";
    Sys = Root + "/sys";
    Dir = Root + "/work";
    // Ports: udev's links, the nodes of each family out of order, a UART
    // slot with no UART (type 0), devices that are no serial ports.
    for (const char* node : {"ttyUSB10", "ttyUSB0", "ttyUSB2", "ttyACM1", "ttyACM0", "ttyAMA0", "ttyS10", "ttyS2",
                             "ttyS1", "ttyS0", "tty1", "console", "null"})
      Put(Dev + "/" + node);
    Link("../../ttyUSB0", Dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0");
    Link("../../ttyACM1", Dev + "/serial/by-id/usb-Acme_Probe_00:1B:44-if00");
    Link("../../ttyUSB10", Dev + "/serial/by-id/usb-1a86_USB_Serial-if00-port0");
    Put(Sys + "/class/tty/ttyS0/type", "4\n");
    Put(Sys + "/class/tty/ttyS1/type", "0\n");
    Put(Sys + "/class/tty/ttyS2/type", "4\n");
    // Pins: three exported, and the files and chips beside them.
    for (const char* entry : {"gpio186/value", "gpio7/value", "gpio20/value", "gpiochip0/base"})
      Put(Sys + "/class/gpio/" + std::string(entry));
    Put(Sys + "/class/gpio/export");
    // Images.
    for (const char* file : {"blink.bin", "blank.bin", "My Image.bin", "images/old.bin"})
      Put(Dir + "/" + file);
  }
  void TearDown() override {
    if (!Root.empty()) kit::RemoveTree(Root);
  }

  // A file holding Text, its folders made first.
  static void Put(const std::string& Path, const std::string& Text = "") {
    std::filesystem::create_directories(std::filesystem::path(Path).parent_path());
    kit::WriteFile(Path, Text);
  }
  static void Link(const std::string& Target, const std::string& At) {
    std::filesystem::create_directories(std::filesystem::path(At).parent_path());
    std::filesystem::create_symlink(Target, At);
  }

  // Completes Typed: "{dev}" stands for the test's /dev tree.
  Result Complete(std::string Typed) const {
    for (size_t at; (at = Typed.find("{dev}")) != std::string::npos;) Typed.replace(at, 5, Dev);
    const Call call = AsBashCalls(Typed);
    std::vector<std::string> argv = {"env",
                                     "LC_ALL=C.UTF-8",
                                     "bash",
                                     "--norc",
                                     "--noprofile",
                                     "-c",
                                     Harness,
                                     "bash",
                                     SCRIPT_PATH,
                                     Dev,
                                     Sys,
                                     Dir,
                                     call.Line,
                                     std::to_string(call.Point),
                                     std::to_string(call.Word),
                                     call.Cur,
                                     call.Prev};
    argv.insert(argv.end(), call.Words.begin(), call.Words.end());
    const kit::RunResult run = kit::Run(argv);
    Result result;
    result.Status = run.Status;
    result.Err = run.Err;
    std::stringstream out(run.Out);
    for (std::string line; std::getline(out, line);) {
      if (line.rfind("registered:", 0) == 0) result.Registered = line.substr(11);
      if (line.rfind("compopt:", 0) == 0) result.Options.push_back(line.substr(8));
      if (line.rfind("reply:", 0) == 0 && line.size() > 6) result.Replies.push_back(line.substr(6));
    }
    return result;
  }

  std::string Root, Dev, Sys, Dir;
};

TEST_F(Completion, ScriptRegistersItselfForChipfeed) {
  const Result result = Complete("chipfeed ");
  EXPECT_EQ(result.Status, 0);
  EXPECT_EQ(result.Err, "");
  EXPECT_EQ(result.Registered, "complete -F _chipfeed chipfeed");
}

TEST_F(Completion, OffersWhatEachPlaceOfTheCommandLineTakes) {
  enum Order { Exact, AnyOrder };
  struct Case {
    const char* Typed;  // the cursor at '|', or at the end
    Lines Expected;     // "{dev}" for the /dev tree
    Order In;
    Lines Options;  // compopt requests
  };
  const Lines allPorts = {"{dev}/serial/by-id/usb-1a86_USB_Serial-if00-port0",
                          "{dev}/serial/by-id/usb-Acme_Probe_00:1B:44-if00",
                          "{dev}/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
                          "{dev}/ttyUSB0",
                          "{dev}/ttyUSB2",
                          "{dev}/ttyUSB10",
                          "{dev}/ttyACM0",
                          "{dev}/ttyACM1",
                          "{dev}/ttyAMA0",
                          "{dev}/ttyS0",
                          "{dev}/ttyS2",
                          "{dev}/ttyS10"};
  const Lines sorted = {"-o nosort"}, files = {"-o filenames"};
  const Case cases[] = {
      // Switches.
      {"chipfeed -", {"-p1", "-p2", "-p3", "-h", "-d", "-r", "-b", "-q", "-l", "-f", "-V", "--version"}, AnyOrder, {}},
      {"chipfeed -p", {"-p1", "-p2", "-p3"}, AnyOrder, {}},
      {"chipfeed -d {dev}/ttyUSB0 --v", {"--version"}, AnyOrder, {}},
      // Ports: by-id first, then each family in natural order; no empty UART slot.
      {"chipfeed -d ", allPorts, Exact, sorted},
      {"chipfeed -p2 -d {dev}/ttyU", {"{dev}/ttyUSB0", "{dev}/ttyUSB2", "{dev}/ttyUSB10"}, Exact, sorted},
      {"chipfeed /d {dev}/ttyA", {"{dev}/ttyACM0", "{dev}/ttyACM1", "{dev}/ttyAMA0"}, Exact, sorted},
      {"chipfeed -d {dev}/ttyS1", {"{dev}/ttyS10"}, Exact, sorted},
      // A by-id name with colons: bash replaces only what follows the last one.
      {"chipfeed -d {dev}/serial/by-id/usb-Acme_Probe_00:1", {"1B:44-if00"}, Exact, sorted},
      {"chipfeed -d {dev}/serial/by-id/usb-Acme_Probe_00:", {"1B:44-if00"}, Exact, sorted},
      // No port by that name: any file (a pseudo-terminal, a link of one's own).
      {"chipfeed -d bl", {"blank.bin", "blink.bin"}, AnyOrder, files},
      // Rates, ascending.
      {"chipfeed -b ", {"9600", "19200", "38400", "57600", "115200", "230400", "460800", "921600"}, Exact, sorted},
      {"chipfeed -d {dev}/ttyS0 -b 1", {"19200", "115200"}, Exact, sorted},
      // The cursor in the middle of a line with a name in another script before it.
      {"chipfeed \xE7\x94\xBB\xE5\x83\x8F.bin -b 1| -d {dev}/ttyS0", {"19200", "115200"}, Exact, sorted},
      // Pins: DTR, then the exported pins in natural order.
      {"chipfeed -r ", {"-", "gpio7", "gpio20", "gpio186"}, Exact, sorted},
      {"chipfeed -p1 -r gpio1", {"gpio186"}, Exact, sorted},
      // The image.
      {"chipfeed -d {dev}/ttyUSB0 -p1 bl", {"blank.bin", "blink.bin"}, AnyOrder, files},
      {"chipfeed -d {dev}/ttyUSB0 ", {"blank.bin", "blink.bin", "images", "My Image.bin"}, AnyOrder, files},
      {"chipfeed -p1 im", {"images"}, AnyOrder, files},
      {"chipfeed -p1 \"My I", {"My Image.bin"}, AnyOrder, files},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Typed);
    Lines expected;
    for (std::string line : c.Expected) {
      if (line.rfind("{dev}", 0) == 0) line.replace(0, 5, Dev);
      expected.push_back(line);
    }
    Result result = Complete(c.Typed);
    EXPECT_EQ(result.Status, 0);
    EXPECT_EQ(result.Err, "");
    if (c.In == AnyOrder) {
      std::sort(expected.begin(), expected.end());
      std::sort(result.Replies.begin(), result.Replies.end());
    }
    EXPECT_EQ(result.Replies, expected);
    EXPECT_EQ(result.Options, c.Options);
  }
}

// The calls the table relies on are the ones bash makes (checked against an
// interactive bash): a colon is a word of its own, a blank at the cursor
// starts an empty word, quotes are taken off the text to replace.
TEST(CompletionCalls, SplitAsBashSplits) {
  Call colon = AsBashCalls("chipfeed -d /dev/serial/by-id/usb-A_00:11");
  EXPECT_EQ(colon.Words, (Lines{"chipfeed", "-d", "/dev/serial/by-id/usb-A_00", ":", "11"}));
  EXPECT_EQ(colon.Word, 4u);
  EXPECT_EQ(colon.Cur, "11");
  EXPECT_EQ(colon.Prev, ":");
  EXPECT_EQ(colon.Point, 41u);
  Call afterColon = AsBashCalls("chipfeed -d /dev/serial/by-id/usb-A_00:");
  EXPECT_EQ(afterColon.Word, 3u);
  EXPECT_EQ(afterColon.Cur, "");
  EXPECT_EQ(afterColon.Prev, "/dev/serial/by-id/usb-A_00");
  Call blank = AsBashCalls("chipfeed -b ");
  EXPECT_EQ(blank.Words, (Lines{"chipfeed", "-b", ""}));
  EXPECT_EQ(blank.Word, 2u);
  Call quoted = AsBashCalls("chipfeed \"My Im");
  EXPECT_EQ(quoted.Words, (Lines{"chipfeed", "\"My Im"}));
  EXPECT_EQ(quoted.Cur, "My Im");
  EXPECT_EQ(quoted.Prev, "chipfeed");
  Call middle = AsBashCalls("chipfeed -b 1| -d x");
  EXPECT_EQ(middle.Words, (Lines{"chipfeed", "-b", "1", "-d", "x"}));
  EXPECT_EQ(middle.Word, 2u);
  EXPECT_EQ(middle.Point, 13u);
}

}  // namespace
