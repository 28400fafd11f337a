// The everyday face end to end: the real chipfeed's "-q", "-V", "-l",
// "-b" and the refusal of unknown arguments, against the simulated chip on
// a pseudo-terminal. chipfeed's standard output and standard error are
// each compared whole; chipsim's record tells what reached the chip.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <string>
#include <vector>

#include "sim/chipmodel.h"
#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/lines.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"

namespace {

struct Served {
  kit::RunResult Run;
  kit::Json Record;
};

class EverydayE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = kit::MakeTempDir("chipfeed-everyday");
    port_ = dir_ + "/port";
  }
  void TearDown() override { kit::RemoveTree(dir_); }

  // chipfeed ARGS against a chip of its own serving on port_: chipfeed's own
  // standard output and error (the chip's go to files of their own).
  Served RunServed(const std::vector<std::string>& chipOptions, const std::vector<std::string>& args,
                   const kit::Redirect& err = kit::Captured()) {
    const std::string record = dir_ + "/record.json";
    std::vector<std::string> options{"--record", record};
    options.insert(options.end(), chipOptions.begin(), chipOptions.end());
    const pid_t chip = kit::ServeChip(port_, options, kit::NullStream(), kit::IntoFile(dir_ + "/chip.err"));
    std::vector<std::string> argv{kit::ChipfeedPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    Served served;
    served.Run = kit::Run(kit::Program(argv, kit::Captured(), err), 120);
    EXPECT_EQ(kit::Stop(chip, 10), 0);
    served.Record = kit::ReadRecord(record);
    return served;
  }

  std::string Image(std::size_t longs, const std::vector<std::string>& options = {}) {
    const std::string path = dir_ + "/image.bin";
    kit::MakeImage(path, longs, options);
    return path;
  }

  std::string dir_, port_;
};

// Lines of text from a failure: "chipfeed: REASON" and one or two hints.
void ExpectBriefFailure(const kit::RunResult& Run, const std::string& Reason) {
  EXPECT_EQ(Run.Status, 217);
  EXPECT_EQ(Run.Out, "") << "nothing on standard output";
  const std::vector<std::string> lines = kit::SplitLines(Run.Err);
  ASSERT_GE(lines.size(), 1u) << Run.Err;
  EXPECT_EQ(lines[0], "chipfeed: " + Reason);
  EXPECT_LE(lines.size(), 3u) << Run.Err;
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("hint: ")) << lines[i];
  EXPECT_TRUE(Run.Err.ends_with("\n"));
}

std::size_t ContactCount(const kit::Json& Record) { return kit::Contacts(Record).size(); }

// ---- The command line, no chip needed ----

TEST(EverydayCommandLine, EachCaseGivesExactlyItsOutputAndStatus) {
  struct Case {
    std::vector<std::string> Args;
    std::string Out, Err;
    int Status;
  };
  const std::string usage = " call chipfeed -d /dev/ttyS0 -p1 test.binary\n\r or in Windows\n\r chipfeed -d COM1 -p1 "
                            "test.binary\n\r -p1 = loading RAM\n\r -p2 = loading EEPROM\n\r -p3 = loading RAM and EEPROM "
                            "and start ? \n\r -r gpio186 = use GPIO Port 186 instead of the DTR pin\n";
  const std::string usageHint =
      "hint: usage: chipfeed -d PORT [-p1|-p2|-p3] [-r PIN] [-b RATE] [-q] IMAGE (chipfeed -h for more)\n";
  const std::string first = "Test Reset Pin 10\n", invalid = "No valid command line\n";
  const std::vector<Case> cases = {
      {{"-d", "COM1", "-p", "2", "x.bin"}, first + "Unknown argument: -p\n" + invalid, "", 217},
      {{"-d", "COM1", "extra", "x.bin"}, first + "Unknown argument: extra\n" + invalid, "", 217},
      {{"x.bin", "-d"}, first + "Unknown argument: x.bin\n" + invalid, "", 217},
      {{"-d", "COM1", "-b", "fast", "x.bin"}, first + "Invalid line rate: fast\n" + invalid, "", 217},
      {{"-d", "COM1", "-b", "0", "x.bin"}, first + "Invalid line rate: 0\n" + invalid, "", 217},
      {{"-d", "COM1", "-b", "12k", "x.bin"}, first + "Invalid line rate: 12k\n" + invalid, "", 217},
      {{"-d", "COM1", "-b"}, first + "Invalid line rate: \n" + invalid, "", 217},
      {{"-D", "COM1", "x.bin"}, first + invalid, "", 217},
      {{"-d", "COM1", "-x", "-h", "x.bin"}, first + usage + invalid, "", 0},
      {{"-V"}, "chipfeed 1.1.0\n", "", 0},
      {{"--version", "-d", "COM1", "-p", "2"}, "chipfeed 1.1.0\n", "", 0},
      {{"/V", "anything", "at", "all"}, "chipfeed 1.1.0\n", "", 0},
      {{"-V", "-h"}, first + usage + invalid, "", 0},
      {{"-q", "-d", "COM1", "-p", "2", "x.bin"}, "", "chipfeed: Unknown argument: -p\n" + usageHint, 217},
      {{"-q", "x.bin"}, "", "chipfeed: No valid command line\n" + usageHint, 217},
      {{"-q", "-d", "COM1", "-b", "12k", "x.bin"}, "",
       "chipfeed: Invalid line rate: 12k\nhint: the line rate is a whole number of bits per second from 300 to "
       "4000000, for example -b 230400\n",
       217},
      {{"-q", "-h"}, usage, "", 0},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& a : c.Args) line += " " + a;
    SCOPED_TRACE(line);
    std::vector<std::string> argv{kit::ChipfeedPath()};
    argv.insert(argv.end(), c.Args.begin(), c.Args.end());
    const kit::RunResult run = kit::Run(argv, 30);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, c.Err);
    EXPECT_EQ(run.Status, c.Status);
  }
}

// "-l" lists what the machine has and opens nothing; with "-h" the usage wins.
TEST(EverydayCommandLine, ThePortListPrintsPortsOrSaysThereAreNone) {
  const kit::RunResult run = kit::Run({kit::ChipfeedPath(), "-l", "-d", "COM1", "whatever"}, 30);
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, "");
  ASSERT_FALSE(run.Out.empty());
  for (const std::string& line : kit::SplitLines(run.Out)) {
    EXPECT_TRUE(line == "No serial ports found" || line.starts_with("/dev/")) << line;
  }
  EXPECT_EQ(run.Out.find("Test Reset Pin 10"), std::string::npos);
}

// ---- Quiet runs against the chip ----

TEST_F(EverydayE2E, AGoodRunSaysOneLineAndNothingElse) {
  struct Case {
    const char* Mode;
    std::string Pattern;
  };
  const std::string number = "[0-9]+\\.[0-9]";
  for (const Case& c : {Case{"-p1", "Loaded 100 longs into RAM on PORT in T s; program started"},
                        Case{"-p2", "Programmed 100 longs into EEPROM on PORT in T s; verified"},
                        Case{"-p3", "Programmed 100 longs into EEPROM on PORT in T s; verified; program started"}}) {
    SCOPED_TRACE(c.Mode);
    const std::string image = Image(100);
    const Served s = RunServed({"--ack-delay", "0"}, {"-q", "-d", port_, c.Mode, image});
    std::string pattern = std::regex_replace(c.Pattern, std::regex("PORT"), port_);
    pattern = std::regex_replace(pattern, std::regex(" T "), " " + number + " ");
    EXPECT_TRUE(std::regex_match(s.Run.Out, std::regex(pattern + "\n"))) << s.Run.Out;
    EXPECT_EQ(s.Run.Err, "") << "standard error is no terminal: no progress";
    EXPECT_EQ(s.Run.Status, 0);
    ASSERT_EQ(ContactCount(s.Record), 2u);
    EXPECT_EQ(kit::Number(kit::Contacts(s.Record)[1], "count"), 100);
  }
}

// A failure leaves standard output empty and tells its cause on standard
// error: the line that names it, and what to try.
TEST_F(EverydayE2E, AFailureTellsItsCauseAndWhatToTry) {
  struct Case {
    const char* Name;
    std::vector<std::string> Chip;
    std::string Mode;
    std::string Reason;  // PORT stands for the port
  };
  const std::vector<Case> cases = {
      {"no chip", {"--silent"}, "-p1", "No Propeller hardware found on PORT"},
      {"chip lost", {"--bad-reply", "259:0x00", "--only-contact", "2", "--ack-delay", "0"}, "-p1",
       "Hardware lost on PORT"},
      {"RAM checksum", {"--fail-ram", "--ack-delay", "0"}, "-p1", "RAM checksum error on PORT"},
      {"EEPROM verify", {"--fail-eeprom-verify", "--ack-delay", "0"}, "-p2", "EEPROM verify error on PORT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const Served s = RunServed(c.Chip, {"-q", "-d", port_, c.Mode, Image(20)});
    std::string reason = c.Reason;
    reason.replace(reason.find("PORT"), 4, port_);
    ExpectBriefFailure(s.Run, reason);
  }
}

TEST_F(EverydayE2E, APortThatCannotBeOpenedIsTheReasonNotTheMissingChip) {
  const std::string image = Image(20);
  const kit::RunResult missing = kit::Run({kit::ChipfeedPath(), "-q", "-d", dir_ + "/ttyNone", image}, 30);
  ExpectBriefFailure(missing, "Unable to open " + dir_ + "/ttyNone: No such file or directory");
  EXPECT_NE(missing.Err.find("hint: chipfeed -l"), std::string::npos);
  const kit::RunResult notFound = kit::Run({kit::ChipfeedPath(), "-q", "-d", dir_ + "/ttyNone", dir_ + "/no.bin"}, 30);
  ExpectBriefFailure(notFound, dir_ + "/no.bin: File not found");
}

// In the everyday face the image is checked as the chip's boot loader will
// check it, before the chip is touched: an image it would take in and then
// not start (or not take) is refused with its fault.
TEST_F(EverydayE2E, AnImageTheChipWouldNotStartIsRefusedBeforeAnyContact) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Longs;  // empty: chipsim's image with a wrong checksum
    std::string Fault;
  };
  std::vector<uint32_t> good = kit::ReadImage(Image(50));
  // pbase $0020, with the checksum byte made right again by the loader's
  // own rule as the simulated chip works it.
  std::vector<uint32_t> elsewhere = good;
  elsewhere[1] = (elsewhere[1] & 0x000000FFu) | 0x00200000u;
  const unsigned sum = static_cast<unsigned>(chipmodel::ByteSum(chipmodel::LoadedRam(elsewhere)));
  elsewhere[1] |= ((0x100u - sum) & 0xFFu) << 8;
  const std::vector<Case> cases = {
      {"header cut short", {good[0], good[1], good[2]}, "shorter than its 16-byte header"},
      {"checksum wrong", {}, "checksum is wrong"},
      {"code elsewhere", elsewhere, "code does not start at $0010"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    std::string image = dir_ + "/refused.bin";
    if (c.Longs.empty()) {
      kit::MakeImage(image, 50, {"--wrong-checksum"});
    } else {
      kit::WriteImage(image, c.Longs);
    }
    const Served s = RunServed({}, {"-q", "-d", port_, image});
    ExpectBriefFailure(s.Run, image + ": not a program image (" + c.Fault + ")");
    for (const kit::Json& contact : kit::Contacts(s.Record))
      EXPECT_EQ(kit::Number(contact, "bytes_received"), 0) << "the chip was touched";
  }
}

// On a terminal the run shows where it is, on one line redrawn in place,
// and takes the line away before it ends.
TEST_F(EverydayE2E, ATerminalSeesTheProgressLineComeAndGo) {
  const kit::Pty terminal = kit::OpenPty();
  const std::string image = Image(2000);
  std::string drawn;
  const Served s = RunServed({"--ack-delay", "300"}, {"-q", "-d", port_, "-p2", image},
                             kit::TerminalAt(terminal.Slave));
  while (kit::ReadAvailable(terminal.Master, drawn, 100) > 0) {
  }
  close(terminal.Master);
  EXPECT_EQ(s.Run.Status, 0);
  EXPECT_TRUE(s.Run.Out.starts_with("Programmed 2000 longs into EEPROM on " + port_)) << s.Run.Out;
  for (const char* phase : {"\rchipfeed: detecting the chip on ", "\rchipfeed: loading 0% ", "\rchipfeed: loading 96% ",
                            "\rchipfeed: checking RAM ", "\rchipfeed: programming EEPROM ",
                            "\rchipfeed: verifying EEPROM "})
    EXPECT_NE(drawn.find(phase), std::string::npos) << phase << " in\n" << drawn;
  EXPECT_EQ(drawn.find('\n'), std::string::npos) << "one line, redrawn";
  // Taken away: blanks over the widest drawing, back to the start.
  ASSERT_FALSE(drawn.empty());
  EXPECT_TRUE(std::regex_search(drawn, std::regex("\r {20,}\r$"))) << drawn.substr(drawn.size() - 80);
}

}  // namespace
