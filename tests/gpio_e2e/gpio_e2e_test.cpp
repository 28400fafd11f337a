// The GPIO reset path of the real chipfeed against the real chipsim, on a
// /sys/class/gpio that answers as the kernel's does: the test process moves
// into a mount namespace of its own with a tmpfs over /sys/class, and
// fakesysfs serves /sys/class/gpio there through FUSE, so that chipfeed
// (started by chipsim, started from here) meets a real export (the pin's
// folder appears as the write returns; a second export fails with EBUSY, an
// unknown pin with EINVAL). What a plain file can stand in for is tested on
// the fake pin files of the unit tests. Needs root and /dev/fuse.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/transcript.h"

namespace fs = std::filesystem;

namespace {

std::string SkipReason;
const std::string GpioDir = "/sys/class/gpio";

using kit::Outcome;
using kit::WriteFile;

std::string Gpio(const std::string& Name) { return GpioDir + "/" + Name; }

class GpioE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0) {
      SkipReason = "needs root to mount a private /sys/class (run as root, or in CI)";
      return;
    }
    if (unshare(CLONE_NEWNS) != 0) {
      SkipReason = std::string("unshare(CLONE_NEWNS) refused: ") + std::strerror(errno);
      return;
    }
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("chipfeed-sysfs", "/sys/class", "tmpfs", 0, "mode=0755") != 0) {
      SkipReason = std::string("cannot mount a private /sys/class: ") + std::strerror(errno);
    }
  }
  static void TearDownTestSuite() {
    if (SkipReason.empty()) umount2("/sys/class", MNT_DETACH);
  }

  void SetUp() override {
    if (!SkipReason.empty()) GTEST_SKIP() << SkipReason;
    Dir = kit::MakeTempDir();
    std::error_code ignored;
    fs::remove_all(GpioDir, ignored);
    fs::create_directories(GpioDir);
    WriteFile(Gpio("export"), "");
    WriteFile(Gpio("unexport"), "");
    Longs = {0x11111111, 0x2222, 77, 0xFFFFFFFF, 0};
    Image = Dir + "/image.bin";
    kit::WriteImage(Image, Longs);
  }
  void TearDown() override {
    if (!Dir.empty()) kit::RemoveTree(Dir);
  }

  // chipsim --link PORT --record FILE -- chipfeed -d {port} -r gpio186 IMAGE
  Outcome RunUnderChip(const std::vector<std::string>& ChipfeedArgs, const std::vector<std::string>& ChipOptions = {}) {
    // The listing is checked long by long: a chip that takes any longs.
    std::vector<std::string> options{"--accept-any-image"};
    options.insert(options.end(), ChipOptions.begin(), ChipOptions.end());
    std::vector<std::string> args = ChipfeedArgs;
    args.push_back(Image);
    return kit::RunUnderChip(Dir, options, args, 30);
  }

  // The whole mode-1 transcript of a run with -r gpio186; Written is the
  // count that the export write reports.
  kit::Lines WholeRun(const std::string& Port, const std::string& Written) const {
    using kit::Exact;
    kit::Lines lines = kit::GoodRun(Image, Port, 1, Longs);
    lines[2] = Exact(" resetpin : gpio186");
    lines.insert(lines.begin() + 3,
                 {Exact("Portnumber : 186"), Exact("Length of port string : 3 " + Written + " bytes written")});
    for (kit::Line& line : lines) {
      if (line.Text == "reset DTR") line = Exact("reset gpio186");
    }
    lines.push_back(Exact("Portnumber : 186"));
    return lines;
  }

  std::string Dir, Image;
  std::vector<std::uint32_t> Longs;
};

#ifdef FAKESYSFS_PATH
// One write that the FUSE sysfs saw: when (ms on CLOCK_MONOTONIC), to which
// file, what (line ends as \n) and what it answered (a count or -errno).
struct Write {
  double Ms;
  std::string File, Text;
  int Result;
};

// /sys/class/gpio served by fakesysfs, the pins it knows given as its
// arguments ("186", or "186+" for one exported from the start).
class FuseGpioE2E : public GpioE2E {
 protected:
  void Mount(const std::vector<std::string>& Pins, const std::vector<std::string>& Options = {}) {
    if (access("/dev/fuse", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/fuse: cannot serve a FUSE sysfs";
    std::error_code ignored;
    fs::remove_all(GpioDir, ignored);
    fs::create_directories(GpioDir);
    struct stat below {};
    stat(GpioDir.c_str(), &below);
    std::vector<std::string> argv{FAKESYSFS_PATH};
    argv.insert(argv.end(), Options.begin(), Options.end());
    argv.insert(argv.end(), {GpioDir, Dir + "/writes.log"});
    argv.insert(argv.end(), Pins.begin(), Pins.end());
    try {
      // Mounted once the folder is another file system's.
      Server = kit::StartUntil(kit::Program(argv, kit::IntoFile(Dir + "/fakesysfs.out"),
                                            kit::IntoFile(Dir + "/fakesysfs.err")),
                               [&] {
                                 struct stat now {};
                                 return stat(GpioDir.c_str(), &now) == 0 && now.st_dev != below.st_dev;
                               });
    } catch (const std::runtime_error& e) {
      ADD_FAILURE() << "fakesysfs did not mount: " << e.what() << "\n" << kit::ReadFile(Dir + "/fakesysfs.err");
    }
  }
  void TearDown() override {
    if (Server > 0) {
      umount2(GpioDir.c_str(), MNT_DETACH);
      kit::Stop(Server, 10);
    }
    GpioE2E::TearDown();
  }

  std::vector<Write> Writes() const {
    std::vector<Write> writes;
    std::istringstream in(kit::ReadFile(Dir + "/writes.log"));
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      long long ns = 0;
      Write w;
      fields >> ns >> w.File >> w.Text >> w.Result;
      w.Ms = static_cast<double>(ns) / 1e6;
      writes.push_back(w);
    }
    return writes;
  }
  static std::string Summary(const std::vector<Write>& Writes) {
    std::string text;
    for (const Write& w : Writes) text += w.File + " " + w.Text + " " + std::to_string(w.Result) + "\n";
    return text;
  }

  int Server = -1;
};

TEST_F(FuseGpioE2E, ARealExportPulsesThePinAndUnexportsItAfterAGoodRun) {
  Mount({"186"});
  if (IsSkipped()) return;
  const Outcome out = RunUnderChip({"-r", "gpio186"});
  EXPECT_EQ(out.Run.Status, 0) << out.Run.Out << out.Run.Err;
  EXPECT_EQ(kit::CompareOutput(out.Run.Out, WholeRun(out.Port, "3")), "") << out.Run.Out;
  const auto& contacts = kit::Contacts(out.Record);
  ASSERT_EQ(contacts.size(), 2u);
  EXPECT_EQ(kit::LongsOf(contacts[1]), Longs);
  EXPECT_FALSE(fs::exists(Gpio("gpio186"))) << "the pin is unexported after a good run";

  const std::vector<Write> writes = Writes();
  const std::string expected =
      "/export 186 3\n/gpio186/direction out 3\n"
      "/gpio186/value 0\\n 2\n/gpio186/value 1\\n 2\n/gpio186/value 0\\n 2\n/gpio186/value 1\\n 2\n"
      "/gpio186/value 0\\n 2\n/gpio186/value 1\\n 2\n/unexport 186 3\n";
  ASSERT_EQ(Summary(writes), expected);
  // At least 25 ms low (the exact pulse is a unit test's, in fake time).
  for (size_t i = 2; i < 8; i += 2) EXPECT_GE(writes[i + 1].Ms - writes[i].Ms, 24.0) << "pulse " << i / 2;
  // The chip gets 90 ms after the pin's release before the handshake: after
  // the first pulse (detection) and after the third (download). Each time
  // is taken on one clock: the chip's from the contact's start (chipfeed
  // opening the port, just before the pulse) to its handshake, less the
  // pin's own from the pulse's start to its release.
  for (const auto& [contact, low] : {std::pair{size_t{0}, size_t{2}}, std::pair{size_t{1}, size_t{6}}}) {
    const kit::Json& c = contacts[contact];
    const double opened = kit::Number(c, "start_ms"), handshake = kit::Number(c, "handshake_done_ms");
    const double wait = (handshake - opened) - (writes[low + 1].Ms - writes[low].Ms);
    EXPECT_GE(wait, 85.0) << "contact " << contact + 1;
  }
}

TEST_F(FuseGpioE2E, AFailedRunLeavesThePinExportedAndHigh) {
  Mount({"186"});
  if (IsSkipped()) return;
  const Outcome out = RunUnderChip({"-r", "gpio186", "-p2"}, {"--silent"});
  EXPECT_EQ(out.Run.Status, 217) << out.Run.Out;
  EXPECT_NE(out.Run.Out.find("No Propeller hardware found on " + out.Port + "\n"), std::string::npos) << out.Run.Out;
  EXPECT_TRUE(fs::exists(Gpio("gpio186/value"))) << "the pin stays exported after a failure";
  EXPECT_EQ(kit::ReadFile(Gpio("gpio186/value")), "1\n");
  EXPECT_EQ(kit::ReadFile(Gpio("gpio186/direction")), "out\n");
  const std::vector<Write> writes = Writes();
  ASSERT_FALSE(writes.empty());
  EXPECT_EQ(writes.front().File, "/export");
  EXPECT_EQ(writes.back().File, "/gpio186/value") << Summary(writes);
}

// A board's udev rules give a freshly exported pin's files to the gpio group
// a moment after the export: a user who is not root is refused until then.
// chipfeed tries the files again for up to 1 s after the export; a pin whose
// files stay closed longer ends the run at its first reset.
TEST_F(FuseGpioE2E, PermissionsThatComeLateAfterTheExportAreWaitedFor) {
  struct Case {
    const char* LateMs;
    int Status;
  };
  for (const Case& c : {Case{"300", 0}, Case{"1500", 217}}) {
    SCOPED_TRACE(std::string("permissions after ") + c.LateMs + " ms");
    Mount({"186"}, {"--late-permissions", c.LateMs});
    if (IsSkipped()) return;
    // The chip serves the port; chipfeed runs as nobody, who may use the
    // port, the image and the export file but not yet the pin's own files.
    const std::string port = Dir + "/port";
    const pid_t chip = kit::ServeChip(port, {"--accept-any-image", "--record", Dir + "/record.json"});
    ASSERT_EQ(chmod(fs::read_symlink(port).c_str(), 0666), 0);
    ASSERT_EQ(chmod(Dir.c_str(), 0755), 0);
    ASSERT_EQ(chmod(Image.c_str(), 0644), 0);
    const kit::RunResult run = kit::Run({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                                         kit::ChipfeedPath(), "-d", port, "-r", "gpio186", Image},
                                        60);
    kit::Stop(chip, 10);
    EXPECT_EQ(run.Status, c.Status) << run.Out << run.Err;
    const std::vector<Write> writes = Writes();
    ASSERT_FALSE(writes.empty()) << run.Out << run.Err;
    ASSERT_EQ(writes[0].File, "/export");
    EXPECT_EQ(writes[0].Result, 3) << "a user may export";
    if (c.Status == 0) {
      EXPECT_EQ(kit::CompareOutput(run.Out, WholeRun(port, "3")), "") << run.Out;
      ASSERT_GE(writes.size(), 2u);
      EXPECT_EQ(writes[1].File, "/gpio186/direction");
      // The direction was written once the files were open to all, by the
      // FUSE server's own clock.
      EXPECT_GE(writes[1].Ms - writes[0].Ms, 300.0);
    } else {
      EXPECT_NE(run.Out.find("\nreset gpio186\nAn unhandled exception occurred at $"), std::string::npos) << run.Out;
      EXPECT_NE(run.Out.find("\nEInOutError : Access denied\n"), std::string::npos) << run.Out;
      EXPECT_EQ(writes.size(), 1u) << "the pin's files were never written\n" << Summary(writes);
    }
    umount2(GpioDir.c_str(), MNT_DETACH);
    kit::Stop(Server, 10);
    Server = -1;
  }
}

// The kernel's refusals of an export: the write's count is -1 and the run
// goes on. An exported pin then works as usual; a pin that does not exist has
// no value file, and the first reset ends the run.
struct RefusedExport {
  const char* Name;
  std::vector<std::string> Pins;
  std::string Answer;  // the export write's answer, as logged
  int Status;
};

class RefusedExportTest : public FuseGpioE2E, public ::testing::WithParamInterface<RefusedExport> {};

TEST_P(RefusedExportTest, TheCountIsMinusOneAndTheRunGoesOn) {
  const RefusedExport& c = GetParam();
  Mount(c.Pins);
  if (IsSkipped()) return;
  const Outcome out = RunUnderChip({"-r", "gpio186"});
  EXPECT_EQ(out.Run.Status, c.Status) << out.Run.Out;
  kit::Lines expected = WholeRun(out.Port, "-1");
  std::string writes = "/export 186 " + c.Answer + "\n";
  if (c.Status == 0) {
    writes += "/gpio186/direction out 3\n";
    for (int pulse = 0; pulse < 3; ++pulse) writes += "/gpio186/value 0\\n 2\n/gpio186/value 1\\n 2\n";
    writes += "/unexport 186 3\n";
  } else {
    expected.resize(3 + 2 + 2 + Longs.size() + 1);  // up to the first reset
    kit::Append(expected, kit::IoErrorReport("File not found"));
  }
  EXPECT_EQ(kit::CompareOutput(out.Run.Out, expected), "") << out.Run.Out;
  EXPECT_EQ(Summary(Writes()), writes);
}

INSTANTIATE_TEST_SUITE_P(Fuse, RefusedExportTest,
                         ::testing::Values(RefusedExport{"AlreadyExported", {"186+"}, std::to_string(-EBUSY), 0},
                                           RefusedExport{"NoSuchPin", {"17"}, std::to_string(-EINVAL), 217}),
                         [](const auto& info) { return std::string(info.param.Name); });
#else
TEST(FuseGpioE2E, ARealExport) { GTEST_SKIP() << "built without libfuse3 (pkg-config fuse3 not found): no FUSE sysfs"; }
#endif

}  // namespace
