// End-to-end tests: the real chipfeed binary against the simulated chip
// (chipsim) on a pseudo-terminal. Each run compares chipfeed's whole output
// and exit status, and checks chipsim's record of what reached the chip.
#include <gtest/gtest.h>

#include <asm/termbits.h>  // struct termios2, BOTHER
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "chipmodel.h"
#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/transcript.h"

namespace {

using kit::Exact;
using kit::Lines;
using kit::Outcome;

class ChipfeedE2E : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kit::MakeTempDir("chipfeed-e2e"); }
  void TearDown() override { kit::RemoveTree(dir_); }

  std::string Image(const std::vector<std::uint32_t>& longs, const std::string& name = "image.bin") {
    const std::string path = dir_ + "/" + name;
    kit::WriteImage(path, longs);
    return path;
  }

  // chipsim --link PORT --record FILE OPTIONS -- chipfeed -d {port} -pMODE IMAGE
  Outcome RunUnderChip(const std::vector<std::string>& chipOptions, int mode, const std::string& image) {
    return kit::RunUnderChip(dir_, chipOptions, {"-p" + std::to_string(mode), image});
  }

  std::string dir_;
};

const kit::Json& ContactAt(const Outcome& outcome, std::size_t index) { return kit::Contacts(outcome.Record).at(index); }

// An acknowledgement wait from the chip's own record: ready its own time
// (within 1%) after the wait began, then answered on the second echo byte
// after that (the first lines the chip up).
void ExpectAnsweredAtItsOwnTime(const kit::Json& ack, double ownMs) {
  SCOPED_TRACE(kit::Text(ack, "name"));
  const double start = kit::Number(ack, "start_ms"), ready = kit::Number(ack, "ready_ms");
  const double linedUp = kit::Number(ack, "lined_up_ms"), answer = kit::Number(ack, "answer_ms");
  EXPECT_NEAR(ready - start, ownMs, ownMs * 0.01);
  EXPECT_TRUE(kit::Flag(ack, "answered"));
  EXPECT_GE(linedUp, ready);
  EXPECT_GT(answer, linedUp);
  EXPECT_GE(kit::Number(ack, "echoes"), 2);
}

std::size_t ContactCount(const Outcome& outcome) { return kit::Contacts(outcome.Record).size(); }

// The detection contact: the full handshake, the command long 0, nothing else.
void ExpectDetectionContact(const Outcome& outcome) {
  ASSERT_GE(ContactCount(outcome), 1u);
  const kit::Json& c = ContactAt(outcome, 0);
  EXPECT_EQ(kit::Number(c, "command"), 0);
  EXPECT_EQ(kit::Number(c, "handshake_bits_ok"), 250);
  EXPECT_EQ(kit::Number(c, "bytes_received"), 509 + 11);
  EXPECT_EQ(kit::Text(c, "rejection"), "");
}

TEST_F(ChipfeedE2E, DownloadsInEveryMode) {
  struct Case {
    const char* name;
    int mode;
    std::size_t longs;
    int version;
  };
  const Case cases[] = {
      {"RAM, 3000 longs", 1, 3000, 1}, {"EEPROM", 2, 100, 1},          {"RAM and EEPROM", 3, 100, 1},
      {"smallest program", 1, 7, 1},   {"largest image", 1, 8192, 1}, {"chip version 2", 2, 7, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // chipsim's own program images: the chip checks and launches them.
    const std::string image = dir_ + "/sample.bin";
    const std::vector<std::uint32_t> longs = kit::MakeImage(image, c.longs);
    const Outcome outcome =
        RunUnderChip({"--ack-delay", "0", "--chip-version", std::to_string(c.version)}, c.mode, image);

    const Lines expected = kit::GoodRun(image, outcome.Port, c.mode, longs, c.version);
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
    EXPECT_EQ(outcome.Run.Status, 0);

    ASSERT_EQ(ContactCount(outcome), 2u);
    ExpectDetectionContact(outcome);
    const kit::Json& download = ContactAt(outcome, 1);
    EXPECT_EQ(kit::Number(download, "command"), c.mode);
    EXPECT_EQ(kit::Number(download, "count"), static_cast<double>(c.longs));
    EXPECT_EQ(kit::LongsOf(download), longs);
    const auto& acks = kit::Items(download, "acks");
    ASSERT_EQ(acks.size(), c.mode == 1 ? 1u : 3u);
    double echoes = 0;
    for (const kit::Json& ack : acks) {
      EXPECT_TRUE(kit::Flag(ack, "answered"));
      EXPECT_FALSE(kit::Flag(ack, "fail"));
      // Ready at once, the chip lines up on the first echo byte and answers
      // the second.
      EXPECT_EQ(kit::Number(ack, "echoes"), 2);
      echoes += kit::Number(ack, "echoes");
    }
    // Handshake, command, count, the longs and the echo bytes (those that
    // were still on their way when the answer went out count as ignored):
    // nothing more.
    EXPECT_EQ(kit::Number(download, "bytes_received"),
              509 + 11 + 11 + 11.0 * static_cast<double>(c.longs) + echoes + kit::Number(download, "ignored_bytes"));

    EXPECT_EQ(kit::Text(download, "checksum"), "ok");
    EXPECT_EQ(kit::Flag(download, "launched"), c.mode != 2);

    std::string summary = "chipsim: contact 2: command " + std::to_string(c.mode) + ", " +
                          std::to_string(c.longs) + " longs received, RAM checksum ok";
    if (c.mode > 1) summary += ", EEPROM programming ok, EEPROM verify ok";
    summary += c.mode == 2 ? ", not launched (command 2)" : ", program launched";
    EXPECT_EQ(outcome.Run.Err, summary + "\n");
  }
}

TEST_F(ChipfeedE2E, NoChipOrAWrongAnswerInTheHandshake) {
  struct Case {
    const char* name;
    std::vector<std::string> options;
    bool failsOnDownload;  // the detection contact succeeds first
    double minSeconds;     // chipfeed's time-out for one handshake bit
  };
  const Case cases[] = {
      {"no chip", {"--silent"}, false, 0.9},
      {"wrong echo bit", {"--flip-reply", "100"}, false, 0},
      {"last echo bit wrong", {"--flip-reply", "250"}, false, 0},
      {"bad byte as a version bit", {"--bad-reply", "258:0x00"}, false, 0},
      {"wrong echo on the download contact", {"--flip-reply", "17", "--only-contact", "2"}, true, 0},
  };
  const std::vector<std::uint32_t> longs = kit::SampleLongs(40);
  const std::string image = Image(longs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome outcome = RunUnderChip(c.options, 1, image);
    Lines expected = kit::StartAndListing(image, outcome.Port, 1, longs);
    if (c.failsOnDownload) kit::Append(expected, kit::Detection(outcome.Port, 1));
    kit::Append(expected, {Exact("reset DTR"), Exact("Program aborted")});
    kit::Append(expected, kit::AbortWith("No Propeller hardware found on " + outcome.Port));
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
    EXPECT_EQ(outcome.Run.Status, 217);
    EXPECT_GE(outcome.Run.Seconds, c.minSeconds);
    // No download follows a failed detection.
    ASSERT_EQ(ContactCount(outcome), c.failsOnDownload ? 2u : 1u);
    const kit::Json& failed = ContactAt(outcome, ContactCount(outcome) - 1);
    EXPECT_EQ(kit::Number(failed, "command"), -1) << "the host went on after a failed handshake";
    EXPECT_EQ(kit::Number(failed, "bytes_received"), 509);
  }
}

TEST_F(ChipfeedE2E, NegativeOrBrokenAcknowledgements) {
  struct Case {
    const char* name;
    int mode;
    std::vector<std::string> options;
    int captions;  // acknowledgement captions printed before the failure
    std::string reason;
  };
  const Case cases[] = {
      {"RAM checksum", 1, {"--fail-ram"}, 1, "RAM checksum error on "},
      {"RAM checksum in mode 3", 3, {"--fail-ram"}, 1, "RAM checksum error on "},
      {"EEPROM programming", 2, {"--fail-eeprom-program"}, 2, "EEPROM programming error on "},
      // A write cycle beyond the ROM's 400 polls a page (18 ms at 12 MHz).
      {"EEPROM too slow", 3, {"--eeprom-write-ms", "19"}, 2, "EEPROM programming error on "},
      {"EEPROM verify", 3, {"--fail-eeprom-verify"}, 3, "EEPROM verify error on "},
      {"RAM bit flipped on the line", 1, {"--flip-reply", "259"}, 1, "RAM checksum error on "},
      {"garbage instead of the RAM bit", 1, {"--bad-reply", "259:0x00"}, 1, "Hardware lost on "},
  };
  const std::vector<std::uint32_t> longs = kit::SampleLongs(25);
  const std::string image = Image(longs);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> options{"--accept-any-image", "--ack-delay", "0"};
    options.insert(options.end(), c.options.begin(), c.options.end());
    const Outcome outcome = RunUnderChip(options, c.mode, image);
    Lines expected = kit::StartAndListing(image, outcome.Port, c.mode, longs);
    kit::Append(expected, kit::Detection(outcome.Port, 1));
    kit::Append(expected, kit::Download(c.mode, longs, c.captions));
    kit::Append(expected, kit::AbortWith(c.reason + outcome.Port));
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
    EXPECT_EQ(outcome.Run.Status, 217);
    ASSERT_EQ(ContactCount(outcome), 2u);
    EXPECT_EQ(kit::LongsOf(ContactAt(outcome, 1)), longs);
    EXPECT_EQ(kit::Items(ContactAt(outcome, 1), "acks").size(), static_cast<std::size_t>(c.captions));
  }
}

// At line pace the chip falls behind the host by no more than the pty's
// buffer (about 20 KB), so the host is still sending the image when the
// line drops after 2000 of its 8192 longs.
TEST_F(ChipfeedE2E, LineDroppedInTheMiddleOfTheImage) {
  const std::vector<std::uint32_t> longs = kit::SampleLongs(8192);
  const std::string image = Image(longs);
  const std::size_t hangUpAt = 509 + 22 + 11 * 2000;
  const Outcome outcome =
      RunUnderChip({"--pace", "--hangup-after", std::to_string(hangUpAt), "--only-contact", "2"}, 1, image);
  EXPECT_EQ(outcome.Run.Status, 217) << "a crash shows as 128 + signal";
  EXPECT_LT(outcome.Run.Seconds, 30);

  // The output runs as in a good download up to some long, then a reason
  // line naming the port, then the abort.
  Lines expected = kit::StartAndListing(image, outcome.Port, 1, longs);
  kit::Append(expected, kit::Detection(outcome.Port, 1));
  const Lines download = kit::Download(1, longs, 0);
  const std::string out = outcome.Run.Out;
  std::size_t printed = 0;
  while (printed < longs.size() &&
         out.find("\n" + download[3 + printed].Text + "\n") != std::string::npos) {
    ++printed;
  }
  EXPECT_GE(printed, 1900u);
  EXPECT_LT(printed, longs.size());
  kit::Append(expected, Lines(download.begin(), download.begin() + 3 + static_cast<std::ptrdiff_t>(printed)));
  kit::Append(expected, kit::AbortWith(kit::Matching(
                            "(Unable to write to|Transmit stall on|Unable to read from|Hardware lost on) " + outcome.Port)));
  EXPECT_EQ(kit::CompareOutput(out, expected), "");

  ASSERT_EQ(ContactCount(outcome), 2u);
  const kit::Json& download2 = ContactAt(outcome, 1);
  EXPECT_TRUE(kit::Flag(download2, "hung_up"));
  EXPECT_EQ(kit::Number(download2, "bytes_received"), static_cast<double>(hangUpAt));
  const std::vector<std::uint32_t> received = kit::LongsOf(download2);
  EXPECT_EQ(received.size(), (hangUpAt - 509 - 22) / 11);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), longs.begin()));
}

// The chip takes 1 to 8,192 longs: with no long it would wait for one and
// boot its old program, with more it would stay silent for minutes. Such an
// image is refused after its size line, before the chip is touched.
TEST_F(ChipfeedE2E, ImagesTheChipCannotTakeAreRefusedBeforeItIsTouched) {
  for (const kit::RefusedImage& refused : kit::RefusedImages()) {
    SCOPED_TRACE(refused.Name);
    const std::string image = dir_ + "/" + refused.Name;
    kit::WriteFile(image, refused.Bytes);
    const Outcome outcome = RunUnderChip({}, 1, image);
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, kit::RefusedImageRun(refused, image, outcome.Port, 1)), "");
    EXPECT_EQ(outcome.Run.Status, 217);
    EXPECT_EQ(ContactCount(outcome), 0u) << "something reached the chip";
    EXPECT_EQ(outcome.Run.Err, "chipsim: no contact, nothing received\n");
  }
}

// A port that cannot be opened says why, then fails as a missing chip does.
// The reasons are the ones a user can act on: the device is not there, the
// user lacks the group, another program holds the port, or the name is not
// a serial port at all.
TEST_F(ChipfeedE2E, APortThatCannotBeOpenedSaysWhy) {
  const std::vector<std::uint32_t> longs = kit::SampleLongs(3);
  const std::string image = Image(longs);
  const std::string plainFile = dir_ + "/not-a-port";
  kit::WriteImage(plainFile, {1, 2, 3});
  struct Case {
    const char* name;
    std::string port;
    const char* why;
    bool lock = false;        // hold the lock a chipfeed takes, as a second chipfeed would meet it
    bool unprivileged = false;  // run chipfeed as a user who may not open the port
  };
  const std::string link = dir_ + "/ttyChip";
  std::vector<Case> cases{
      {"missing device", dir_ + "/ttyUSB7", "No such file or directory"},
      {"ordinary file", plainFile, "Not a serial port"},
      {"locked by another chipfeed", link, "Port in use by another program", true},
  };
  const bool root = geteuid() == 0;
  if (root) cases.push_back({"no permission", link, "Permission denied", false, true});
  const pid_t sim = kit::ServeChip(link, {}, kit::IntoFile(dir_ + "/sim.out"), kit::IntoFile(dir_ + "/sim.err"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int holder = -1;
    if (c.lock) {
      holder = open(c.port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(holder, 0);
      ASSERT_EQ(flock(holder, LOCK_EX | LOCK_NB), 0);
    }
    std::vector<std::string> argv{kit::ChipfeedPath(), "-d", c.port, "-p1", image};
    if (c.unprivileged) {
      // The pty is root's, mode 0620 or tighter; "nobody" has no group that opens it.
      chmod(image.c_str(), 0644);
      chmod(dir_.c_str(), 0755);
      argv.insert(argv.begin(), {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    const kit::RunResult run = kit::Run(argv, 30);
    if (holder >= 0) close(holder);
    Lines expected = kit::StartAndListing(image, c.port, 1, longs);
    kit::Append(expected, {Exact("Unable to open " + c.port + ": " + c.why), Exact("Program aborted")});
    kit::Append(expected, kit::AbortWith("No Propeller hardware found on " + c.port));
    EXPECT_EQ(kit::CompareOutput(run.Out, expected), "");
    EXPECT_EQ(run.Status, 217);
    EXPECT_EQ(run.Err, "");
  }
  EXPECT_EQ(kit::ReadImage(plainFile), (std::vector<std::uint32_t>{1, 2, 3})) << "the file named as port changed";
  EXPECT_EQ(kit::Stop(sim, 10), 0);
  if (!root) GTEST_SKIP() << "the no-permission case needs root (to run chipfeed as another user); the rest ran";
}

// A command line that does nothing is a failure a script must see; asking for
// the usage text is not.
TEST(ChipfeedCommandLine, OnlyTheUsageTextEndsNormallyWithoutARun) {
  struct Case {
    std::vector<std::string> args;
    bool usage;
  };
  const Case cases[] = {
      {{}, true},
      {{"-h"}, true},
      {{"-d", "/dev/null", "-h", "x.bin"}, true},
      {{"", "-d", "/dev/null", "x.bin"}, true},
      {{"-D", "/dev/ttyUSB0", "fw.bin"}, false},
      {{"fw.bin"}, false},
      {{"--device", "/dev/ttyUSB0", "fw.bin"}, false},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kit::ChipfeedPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const kit::RunResult run = kit::Run(argv, 30);
    const std::string tail = "No valid command line\n";
    EXPECT_TRUE(run.Out.starts_with("Test Reset Pin 10\n")) << run.Out;
    EXPECT_TRUE(run.Out.ends_with(tail)) << run.Out;
    EXPECT_EQ(run.Out.find(" call chipfeed -d") != std::string::npos, c.usage) << run.Out;
    EXPECT_EQ(run.Status, c.usage ? 0 : 217) << (c.args.empty() ? "(no arguments)" : c.args[0]);
  }
}

// Values are used whole: a 300-character image path whose first 255
// characters name another file loads the file it names in full.
TEST_F(ChipfeedE2E, ALongImagePathIsUsedWhole) {
  std::string folder = dir_;
  while (folder.size() < 240) {
    folder += "/" + std::string(std::min<std::size_t>(60, 250 - folder.size()), 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0) << folder;
  }
  const std::string decoyName = std::string(255 - folder.size() - 1, 'f');
  const std::string decoy = folder + "/" + decoyName;
  ASSERT_EQ(decoy.size(), 255u);
  const std::string image = decoy + std::string(300 - 255, 'g');
  kit::WriteImage(decoy, kit::SampleLongs(7));
  const std::vector<std::uint32_t> longs = {0x11, 0x22, 0x33};
  kit::WriteImage(image, longs);
  const Outcome outcome = RunUnderChip({"--accept-any-image", "--ack-delay", "0"}, 1, image);
  const Lines expected = kit::GoodRun(image, outcome.Port, 1, longs);
  EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
  EXPECT_EQ(outcome.Run.Status, 0);
  ASSERT_EQ(ContactCount(outcome), 2u);
  EXPECT_EQ(kit::LongsOf(ContactAt(outcome, 1)), longs);
}

// Timing, with tolerances: the host keeps sending one echo byte per ~25 ms
// pass until the chip is ready, and waits as long as the chip needs.
TEST_F(ChipfeedE2E, SlowAcknowledgementsAreWaitedFor) {
  const std::vector<std::uint32_t> longs = kit::SampleLongs(10);
  const std::string image = Image(longs);
  const Outcome outcome = RunUnderChip({"--accept-any-image", "--ack-delay", "300", "--only-contact", "2"}, 2, image);
  const Lines expected = kit::GoodRun(image, outcome.Port, 2, longs);
  EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
  EXPECT_EQ(outcome.Run.Status, 0);
  ASSERT_EQ(ContactCount(outcome), 2u);
  const auto& acks = kit::Items(ContactAt(outcome, 1), "acks");
  ASSERT_EQ(acks.size(), 3u);
  for (const kit::Json& ack : acks) {
    EXPECT_GE(kit::Number(ack, "answer_ms") - kit::Number(ack, "start_ms"), 300);
    // 300 ms of ~25 ms passes, then one echo byte to line up on and one for
    // the answer: at most 14 echo bytes, and clearly more than two.
    EXPECT_GE(kit::Number(ack, "echoes"), 3);
    EXPECT_LE(kit::Number(ack, "echoes"), 14);
  }
  EXPECT_GE(outcome.Run.Seconds, 0.9);
}

// Paced, the line carries chipfeed's bytes at the rate chipfeed set on the
// port (115200 baud): the chip's record shows that rate for each contact,
// and no byte came sooner than the line could carry it.
TEST_F(ChipfeedE2E, PacedLineTakesAsLongAsAWire) {
  const std::vector<std::uint32_t> longs = kit::SampleLongs(2000);
  const std::string image = Image(longs);
  const Outcome outcome = RunUnderChip({"--pace", "--accept-any-image"}, 1, image);
  EXPECT_EQ(outcome.Run.Status, 0);
  EXPECT_TRUE(kit::Flag(outcome.Record, "paced"));
  ASSERT_EQ(ContactCount(outcome), 2u);
  const double byteMs = 10 * 1000.0 / 115200;
  for (std::size_t i = 0; i < 2; ++i) {
    const kit::Json& contact = ContactAt(outcome, i);
    EXPECT_EQ(kit::Number(contact, "line_rate"), 115200);
    EXPECT_EQ(kit::Text(contact, "rate_verdict"), "clean");
    // The handshake's 509 bytes, the first one at first_byte_ms.
    EXPECT_GE(kit::Number(contact, "handshake_done_ms") - kit::Number(contact, "first_byte_ms"), 508 * byteMs - 1e-3);
  }
  const kit::Json& download = ContactAt(outcome, 1);
  EXPECT_EQ(kit::LongsOf(download), longs);
  // 1999 longs after the first, 11 bytes of 86.8 us each: on the chip's
  // line, and in chipfeed's own time.
  const double wire = 1999 * 11 * byteMs;
  EXPECT_GE(kit::Number(download, "last_long_ms") - kit::Number(download, "first_long_ms"), wire - 1e-3);
  EXPECT_GE(outcome.Run.Seconds, (wire + 2 * 508 * byteMs) / 1000);
  // chipsim tells how late it was against the line, and never took a byte
  // or sent a reply sooner than it was due.
  EXPECT_GE(kit::Number(outcome.Record, "lag_ms_max"), 0);
  EXPECT_GE(kit::Number(outcome.Record, "lag_ms_max"), kit::Number(download, "lag_ms_max"));
  EXPECT_GT(kit::Number(download, "lag_samples"), 11 * 2000);
}

// The form other test suites use: chipsim serving on a link until stopped.
TEST_F(ChipfeedE2E, ServesOnALinkUntilStopped) {
  const std::vector<std::uint32_t> longs = kit::SampleLongs(5);
  const std::string image = Image(longs);
  const std::string port = dir_ + "/ttyChip", record = dir_ + "/record.json";
  const pid_t sim = kit::ServeChip(port, {"--record", record, "--accept-any-image"}, kit::IntoFile(dir_ + "/sim.out"),
                                   kit::IntoFile(dir_ + "/sim.err"));
  // Two runs in a row on the same chip: four contacts.
  for (int run = 0; run < 2; ++run) {
    const kit::RunResult result = kit::Run({kit::ChipfeedPath(), "-d", port, "-p1", image}, 60);
    const Lines expected = kit::GoodRun(image, port, 1, longs);
    EXPECT_EQ(kit::CompareOutput(result.Out, expected), "") << "run " << run;
    EXPECT_EQ(result.Status, 0);
  }
  EXPECT_EQ(kit::Stop(sim, 10), 0);
  struct stat st {};
  EXPECT_NE(lstat(port.c_str(), &st), 0) << "the link was left behind";
  const std::string slave = kit::ReadFile(dir_ + "/sim.out");
  EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
  const kit::Json rec = kit::ReadRecord(record);
  const auto& contacts = kit::Contacts(rec);
  ASSERT_EQ(contacts.size(), 4u);
  EXPECT_EQ(kit::Number(contacts[3], "command"), 1);
  EXPECT_EQ(kit::LongsOf(contacts[3]), longs);
  const std::string log = kit::ReadFile(dir_ + "/sim.err");
  EXPECT_NE(log.find("chipsim: contact 4: command 1, 5 longs received, RAM checksum ok (any image accepted), "
                     "program launched\n"),
            std::string::npos)
      << log;
}

// A mode-3 run that the chip refuses at its RAM checksum: the whole output
// up to "RAM checksum error", status 217, and no EEPROM phase after it (the
// download contact has that one acknowledgement, answered "bad"). `rate`
// is the "-b" value when the run had one.
void ExpectRefusedAtTheRamChecksum(const Outcome& outcome, const std::string& image,
                                   const std::vector<std::uint32_t>& longs, const std::string& rate) {
  Lines expected = kit::StartAndListing(image, outcome.Port, 3, longs);
  if (!rate.empty()) expected.insert(expected.begin() + 3, Exact(" line rate : " + rate));
  kit::Append(expected, kit::Detection(outcome.Port, 1));
  kit::Append(expected, kit::Download(3, longs, 1));
  kit::Append(expected, kit::AbortWith("RAM checksum error on " + outcome.Port));
  EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
  EXPECT_EQ(outcome.Run.Status, 217);
  ASSERT_EQ(ContactCount(outcome), 2u);
  const kit::Json& download = ContactAt(outcome, 1);
  EXPECT_EQ(kit::Text(download, "checksum"), "bad");
  EXPECT_EQ(kit::Items(download, "acks").size(), 1u) << "nothing is programmed into EEPROM";
}

// The chip checks the image itself: a checksum byte that is off by one is
// refused at the loader's own time, and no EEPROM phase follows.
TEST_F(ChipfeedE2E, AnImageWithAWrongChecksumIsRefused) {
  const std::string image = dir_ + "/wrong.bin";
  const std::vector<std::uint32_t> longs = kit::MakeImage(image, 100, {"--wrong-checksum"});
  const Outcome outcome = RunUnderChip({}, 3, image);
  ExpectRefusedAtTheRamChecksum(outcome, image, longs, "");
  ASSERT_EQ(ContactCount(outcome), 2u);
  const kit::Json& download = ContactAt(outcome, 1);
  EXPECT_EQ(kit::LongsOf(download), longs);
  EXPECT_EQ(kit::Number(download, "ram_sum"), 1);
  EXPECT_FALSE(kit::Flag(download, "launched"));
  const auto& acks = kit::Items(download, "acks");
  ASSERT_EQ(acks.size(), 1u);
  EXPECT_TRUE(kit::Flag(acks[0], "fail"));
  // Ready (87.38 + 10.9 x 8092 / 8192) ms after the last long, answered on
  // the second echo byte after that.
  ExpectAnsweredAtItsOwnTime(acks[0], 98.15);
  EXPECT_EQ(outcome.Run.Err,
            "chipsim: contact 2: command 3, 100 longs received, RAM checksum failed (bytes sum to $01)\n");
}

// At the RC oscillator's low end the loader takes 12/8 of its time for the
// checksum, programming and verify (4.69 s with a 5 ms EEPROM); chipfeed
// waits it out. The one run of the suite at the loader's full pace.
TEST_F(ChipfeedE2E, TheLoaderAtItsSlowestClockIsWaitedFor) {
  const std::string image = dir_ + "/sample.bin";
  const std::vector<std::uint32_t> longs = kit::MakeImage(image, 100);
  const Outcome outcome = RunUnderChip({"--rcfast", "8"}, 3, image);
  const Lines expected = kit::GoodRun(image, outcome.Port, 3, longs);
  EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
  EXPECT_EQ(outcome.Run.Status, 0);
  EXPECT_EQ(kit::Number(outcome.Record, "rcfast_mhz"), 8);
  EXPECT_EQ(kit::Number(outcome.Record, "eeprom_write_ms"), 5);
  ASSERT_EQ(ContactCount(outcome), 2u);
  const kit::Json& download = ContactAt(outcome, 1);
  EXPECT_TRUE(kit::Flag(download, "launched"));
  const auto& acks = kit::Items(download, "acks");
  ASSERT_EQ(acks.size(), 3u);
  // The checksum, programming (512 pages of 5 ms rounded up to 75 polls of
  // 67.5 us, plus 2.1 s) and verify, as measured at 8 MHz; the launch
  // 50 ms after the final answer.
  const double own[] = {(87.38 + 10.9 * 8092 / 8192) * 1.5, 4692, 1966.5};
  for (std::size_t i = 0; i < 3; ++i) ExpectAnsweredAtItsOwnTime(acks[i], own[i]);
  EXPECT_NEAR(kit::Number(download, "launch_ms") - kit::Number(acks[2], "answer_ms"), 50, 0.5);
  EXPECT_GE(outcome.Run.Seconds, (own[0] + own[1] + own[2]) / 1000);
}

// A chipfeed killed in the middle of a download leaves bytes in the line.
// The next run's open (its flush, just before the reset) must throw them
// away, as a reset does on a real line, or its handshake fails once.
TEST_F(ChipfeedE2E, ARunKilledMidDownloadSpoilsNotTheNextOne) {
  const std::string image = dir_ + "/sample.bin";
  const std::vector<std::uint32_t> longs = kit::MakeImage(image, 1500);
  const std::string port = dir_ + "/ttyChip", record = dir_ + "/record.json";
  const pid_t sim = kit::ServeChip(port, {"--pace", "--record", record}, kit::IntoFile(dir_ + "/sim.out"),
                                   kit::IntoFile(dir_ + "/sim.err"));
  const pid_t first = kit::Start({kit::ChipfeedPath(), "-d", port, "-p1", image}, dir_ + "/first.out",
                               dir_ + "/first.err");
  for (int i = 0; i < 1000 && kit::ReadFile(dir_ + "/first.out").find("Loading RAM\n") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // a third of the image on the line
  kill(first, SIGKILL);
  EXPECT_EQ(kit::Wait(first, 10), 128 + SIGKILL);
  // The killed run could not drop the exclusive mode it set on the port,
  // and chipsim's own hold keeps the terminal alive: chipsim drops the mode
  // once nobody holds the port, or every later open by a user other than
  // root would fail as busy. (Root, as here, is let in anyway: the flag
  // itself is what is looked at.)
  int exclusive = 1;
  for (int pass = 0; pass < 2000 && exclusive != 0; ++pass) {
    const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(ioctl(fd, TIOCGEXCL, &exclusive), 0) << std::strerror(errno);
    close(fd);
    if (exclusive != 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(exclusive, 0) << "the killed run's exclusive mode stayed on the port";

  const kit::RunResult second = kit::Run({kit::ChipfeedPath(), "-d", port, "-p1", image}, 60);
  const Lines expected = kit::GoodRun(image, port, 1, longs);
  EXPECT_EQ(kit::CompareOutput(second.Out, expected), "");
  EXPECT_EQ(second.Status, 0);

  EXPECT_EQ(kit::Stop(sim, 10), 0);
  const kit::Json rec = kit::ReadRecord(record);
  const auto& contacts = kit::Contacts(rec);
  ASSERT_EQ(contacts.size(), 4u) << kit::ReadFile(dir_ + "/sim.err");
  const double taken = static_cast<double>(kit::LongsOf(contacts[1]).size());
  EXPECT_GT(taken, 100);
  EXPECT_LT(taken, 1400);
  EXPECT_GT(kit::Number(contacts[1], "lost_at_reset"), 0) << "the killed run left nothing on the line";
  EXPECT_EQ(kit::Text(contacts[2], "rejection"), "");
  EXPECT_EQ(kit::Number(contacts[2], "command"), 0);
  EXPECT_EQ(kit::Number(contacts[2], "bytes_received"), 509 + 11);
  EXPECT_EQ(kit::LongsOf(contacts[3]), longs);
  EXPECT_TRUE(kit::Flag(contacts[3], "launched"));
}

// ---- The line rate ----------------------------------------------------------
// chipfeed sets 115200 baud on each open; these contacts come from a host of
// the test's own that sets other rates on the port, as a host may.

using Bytes = std::vector<std::uint8_t>;

// Opens the port as chipfeed does, its flush standing for the chip's reset,
// and sets `rate`: a standard speed code where there is one, otherwise
// BOTHER with the rate itself. Then waits out the reset pulse and the
// loader's start, as chipfeed does.
int OpenAtRate(const std::string& port, unsigned rate) {
  const int fd = open(port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios2 tio {};
  tcflag_t code = BOTHER;
  for (const auto& [speed, standard] : {std::pair<unsigned, tcflag_t>{115200, B115200}, {460800, B460800}}) {
    if (speed == rate) code = standard;
  }
  tio.c_cflag = CS8 | CREAD | CLOCAL | code;
  tio.c_ispeed = tio.c_ospeed = rate;
  ioctl(fd, TCFLSH, TCIOFLUSH);
  ioctl(fd, TCSETS2, &tio);
  std::this_thread::sleep_for(std::chrono::milliseconds(115));
  return fd;
}

void Send(int fd, const Bytes& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    ASSERT_GT(n, 0);
    done += static_cast<std::size_t>(n);
  }
}

// What the chip sends, until `count` bytes have come or none came for `waitMs`.
Bytes Receive(int fd, std::size_t count, int waitMs) {
  std::string got;
  while (got.size() < count && kit::ReadAvailable(fd, got, waitMs) > 0) {
  }
  return Bytes(got.begin(), got.end());
}

// An echo byte every 25 ms until the chip answers; the answer, -1 for none.
int AwaitAcknowledgement(int fd) {
  for (int pass = 0; pass < 1000; ++pass) {
    Send(fd, {0xF9});
    const Bytes answer = Receive(fd, 1, 25);
    if (!answer.empty()) return answer[0];
  }
  return -1;
}

// One chip (12 MHz, paced), four contacts, each at a rate of its own, read
// off the port as the chip takes the bytes: clean at 115200 and at 250,000
// baud (a BOTHER rate); at 460,800 (26 clocks a bit) the handshake passes but
// image longs arrive with a bit flipped and the RAM checksum fails; at
// 1,000,000 (12 clocks a bit) the chip misreads the handshake and says nothing.
TEST(ChipsimLineRate, EachContactIsHeardAtTheRateTheHostSet) {
  const std::string dir = kit::MakeTempDir("chipsim-rate"), port = dir + "/ttyChip", record = dir + "/record.json";
  const pid_t sim = kit::ServeChip(port, {"--pace", "--record", record}, kit::IntoFile(dir + "/sim.out"),
                                   kit::IntoFile(dir + "/sim.err"));
  const std::vector<std::uint32_t> image = chipmodel::SampleImage(100);
  struct Case {
    unsigned rate;
    bool download;  // else a detection: the handshake and command 0
    const char* verdict;
    int answer;  // to the RAM checksum wait
  };
  const Case cases[] = {
      {115200, false, "clean", -1},
      {250000, true, "clean", 0xFE},
      {460800, true, "corrupting", 0xFF},
      {1000000, false, "silent", -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " baud");
    const int fd = OpenAtRate(port, c.rate);
    ASSERT_GE(fd, 0);
    Send(fd, chipmodel::HostHandshake());
    const bool silent = std::string(c.verdict) == "silent";
    const Bytes answer = Receive(fd, 258, silent ? 1000 : 10000);
    EXPECT_EQ(answer, silent ? Bytes{} : chipmodel::HandshakeAnswer(1));
    if (c.download) {
      Bytes download = chipmodel::EncodeLongs({1, static_cast<std::uint32_t>(image.size())});
      const Bytes longs = chipmodel::EncodeLongs(image);
      download.insert(download.end(), longs.begin(), longs.end());
      Send(fd, download);
      EXPECT_EQ(AwaitAcknowledgement(fd), c.answer);
    } else if (!silent) {
      Send(fd, chipmodel::EncodeLongs({0}));
    }
    close(fd);
  }
  EXPECT_EQ(kit::Stop(sim, 10), 0);
  const kit::Json rec = kit::ReadRecord(record);
  const auto& contacts = kit::Contacts(rec);
  ASSERT_EQ(contacts.size(), 4u) << kit::ReadFile(dir + "/sim.err");
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(std::to_string(cases[i].rate) + " baud");
    EXPECT_EQ(kit::Number(contacts[i], "line_rate"), cases[i].rate);
    ASSERT_EQ(kit::Items(contacts[i], "line_rates").size(), 1u) << "one rate for the whole contact";
    EXPECT_EQ(kit::Text(contacts[i], "rate_verdict"), cases[i].verdict);
  }
  // Paced at the rate set: 508 byte times from the first handshake byte to the last.
  const kit::Json& clean = contacts[1];
  EXPECT_GE(kit::Number(clean, "handshake_done_ms") - kit::Number(clean, "first_byte_ms"), 508 * 0.04 - 1e-3);
  EXPECT_EQ(kit::LongsOf(clean), image);
  EXPECT_EQ(kit::Text(clean, "checksum"), "ok");
  EXPECT_TRUE(kit::Items(clean, "corrupted_longs").empty());
  EXPECT_TRUE(kit::Flag(clean, "launched"));
  // Each corrupted long is the sent one with the recorded bit flipped; the
  // others arrived whole.
  const kit::Json& marginal = contacts[2];
  EXPECT_EQ(kit::Text(marginal, "checksum"), "bad");
  std::vector<std::uint32_t> expected = image;
  const auto& corrupted = kit::Items(marginal, "corrupted_longs");
  EXPECT_FALSE(corrupted.empty());
  for (const kit::Json& hit : corrupted) {
    expected.at(static_cast<std::size_t>(kit::Number(hit, "index"))) ^= 1u << static_cast<int>(kit::Number(hit, "bit"));
  }
  EXPECT_EQ(kit::LongsOf(marginal), expected);
  const kit::Json& fast = contacts[3];
  EXPECT_EQ(kit::Text(fast, "state"), "booted_from_eeprom");
  EXPECT_EQ(kit::Number(fast, "replies_sent"), 0);
  EXPECT_NE(kit::Text(fast, "silence").find("the loader misread the host's bytes"), std::string::npos);
  kit::RemoveTree(dir);
}

// "-b RATE": both contacts at the user's rate, on a paced line. 57,600 is a
// standard code, 230,400 too; 250,000 is set as BOTHER. The chip's record
// shows the rate it heard, and after its final answer at most one echo byte
// reaches it (chipfeed waits for the line to carry its data before the
// first echo, so no echo queues behind the longs).
TEST_F(ChipfeedE2E, TheUsersLineRateCarriesBothContacts) {
  struct Case {
    unsigned rate;
    int mode;
    std::size_t longs;
  };
  for (const Case& c : {Case{57600, 3, 300}, Case{230400, 1, 4000}, Case{250000, 1, 1000}}) {
    SCOPED_TRACE(std::to_string(c.rate) + " baud, mode " + std::to_string(c.mode));
    const std::string image = dir_ + "/image.bin";
    const std::vector<std::uint32_t> longs = kit::MakeImage(image, c.longs);
    const Outcome outcome = kit::RunUnderChip(
        dir_, {"--pace", "--ack-delay", "0"}, {"-b", std::to_string(c.rate), "-p" + std::to_string(c.mode), image});
    Lines expected = kit::GoodRun(image, outcome.Port, c.mode, longs);
    expected.insert(expected.begin() + 3, Exact(" line rate : " + std::to_string(c.rate)));
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
    ASSERT_EQ(outcome.Run.Status, 0) << outcome.Run.Err;
    ASSERT_EQ(ContactCount(outcome), 2u);
    const double byteMs = 10 * 1000.0 / c.rate;
    for (std::size_t i = 0; i < 2; ++i) {
      const kit::Json& contact = ContactAt(outcome, i);
      EXPECT_EQ(kit::Number(contact, "line_rate"), c.rate);
      EXPECT_EQ(kit::Items(contact, "line_rates").size(), 1u);
      EXPECT_EQ(kit::Text(contact, "rate_verdict"), "clean");
      EXPECT_GE(kit::Number(contact, "handshake_done_ms") - kit::Number(contact, "first_byte_ms"),
                508 * byteMs - 1e-3);
    }
    const kit::Json& download = ContactAt(outcome, 1);
    EXPECT_EQ(kit::LongsOf(download), longs);
    EXPECT_EQ(kit::Text(download, "checksum"), "ok");
    // Echo bytes after the final answer: ignored by the loader, or taken by
    // the started program's pins.
    double late = kit::Number(download, "ignored_bytes");
    for (const kit::Json& e : kit::Items(download, "exchanges")) late += kit::Number(e, "host_bytes");
    EXPECT_LE(late, 1) << "echo bytes that reached the chip after its final answer";
  }
}

// Above the chip's limit (about RCFAST / 28.6 clocks a bit) the chip fails
// as it does: far above it, it misreads the handshake and stays silent; just
// above it, the handshake passes and longs arrive corrupted.
TEST_F(ChipfeedE2E, ARateTheChipCannotTakeFailsAsTheChipFails) {
  const std::string image = dir_ + "/image.bin";
  const std::vector<std::uint32_t> longs = kit::MakeImage(image, 100);
  {
    SCOPED_TRACE("921,600 baud at 12 MHz: silent");
    const Outcome outcome = kit::RunUnderChip(dir_, {"--pace", "--rcfast", "12"}, {"-b", "921600", image});
    Lines expected = kit::StartAndListing(image, outcome.Port, 1, longs);
    expected.insert(expected.begin() + 3, Exact(" line rate : 921600"));
    kit::Append(expected, {Exact("reset DTR"), Exact("Program aborted")});
    kit::Append(expected, kit::AbortWith("No Propeller hardware found on " + outcome.Port));
    EXPECT_EQ(kit::CompareOutput(outcome.Run.Out, expected), "");
    EXPECT_EQ(outcome.Run.Status, 217);
    ASSERT_EQ(ContactCount(outcome), 1u);
    EXPECT_EQ(kit::Text(ContactAt(outcome, 0), "rate_verdict"), "silent");
    EXPECT_EQ(kit::Number(ContactAt(outcome, 0), "replies_sent"), 0);
  }
  {
    SCOPED_TRACE("320,000 baud at 8 MHz: corrupted longs");
    const Outcome outcome = kit::RunUnderChip(dir_, {"--pace", "--rcfast", "8", "--ack-delay", "0"},
                                              {"-b", "320000", "-p3", image});
    ExpectRefusedAtTheRamChecksum(outcome, image, longs, "320000");
    ASSERT_EQ(ContactCount(outcome), 2u);
    const kit::Json& download = ContactAt(outcome, 1);
    EXPECT_EQ(kit::Text(download, "rate_verdict"), "corrupting");
    EXPECT_FALSE(kit::Items(download, "corrupted_longs").empty());
  }
}

TEST(ChipsimOptions, BadValuesEndWithStatus2AndAMessage) {
  const std::string dir = kit::MakeTempDir(), file = dir + "/image.bin";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::string sizes = " longs: an image takes 7 (header and program) to 8192 (all of hub RAM)\n";
  const Case cases[] = {
      {{"--make-image", "6", file}, "chipsim: --make-image: 6" + sizes},
      {{"--make-image", "8193", file}, "chipsim: --make-image: 8193" + sizes},
      {{"--make-image", "0", file, "--wrong-checksum"}, "chipsim: --make-image: 0" + sizes},
      {{"--wrong-checksum"}, "chipsim: --wrong-checksum goes with --make-image\n"},
      {{"--rcfast", "7.9"}, "chipsim: --rcfast: bad value '7.9' (8..20)\n"},
      {{"--rcfast", "21"}, "chipsim: --rcfast: bad value '21' (8..20)\n"},
      {{"--rcfast"}, "chipsim: --rcfast needs a value\n"},
      {{"--eeprom-write-ms", "0"}, "chipsim: --eeprom-write-ms: bad value '0' (1..100)\n"},
      {{"--eeprom-write-ms", "5ms"}, "chipsim: --eeprom-write-ms: bad value '5ms' (1..100)\n"},
      {{"--seed", "x"}, "chipsim: --seed: bad value 'x'\n"},
      {{"--ack-delay", "-1"}, "chipsim: --ack-delay: bad value '-1'\n"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kit::ChipsimPath()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const kit::RunResult run = kit::Run(argv, 10);
    EXPECT_EQ(run.Status, 2) << c.message;
    EXPECT_EQ(run.Err, c.message);
    EXPECT_EQ(run.Out, "");
    struct stat st {};
    EXPECT_NE(stat(file.c_str(), &st), 0) << "an image was written for " << c.message;
  }
  kit::RemoveTree(dir);
}

TEST(ChipsimRunForm, PassesTheCommandsStatusOn) {
  struct Case {
    std::vector<std::string> command;
    int status;
  };
  const Case cases[] = {
      {{"/bin/true"}, 0},
      {{"/bin/sh", "-c", "exit 217"}, 217},
      {{"/bin/sh", "-c", "kill -SEGV $$"}, 128 + SIGSEGV},
      {{"/nonexistent/program"}, 127},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv{kit::ChipsimPath(), "--"};
    argv.insert(argv.end(), c.command.begin(), c.command.end());
    EXPECT_EQ(kit::Run(argv, 30).Status, c.status) << c.command.back();
  }
}

}  // namespace
