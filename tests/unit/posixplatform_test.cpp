// The POSIX platform layer on real files, in a folder of the test's own, and
// on the real clock. Nothing here needs root or touches /sys.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "serial/platform.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point Start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count());
}

class PinFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/chipfeed-pinfiles-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    if (!Dir.empty()) fs::remove_all(Dir, ignored);
  }

  std::string Path(const std::string& Name) const { return Dir + "/" + Name; }
  void Put(const std::string& Name, const std::string& Text) const {
    std::ofstream(Path(Name), std::ios::binary) << Text;
  }
  std::string Get(const std::string& Name) const {
    std::ifstream in(Path(Name), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::string Dir;
};

// The export and direction files are written from the start without being
// cut; the value file is cut first. Either way the bytes go in as given.
TEST_F(PinFileTest, WritesAnExistingFileAndCutsItOnlyWhenAsked) {
  struct Case {
    TPinOpenMode Mode;
    std::string Before, Bytes, After;
  };
  for (const Case& c : {Case{PinKeepContents, "stale", "186", "186le"}, Case{PinKeepContents, "", "out", "out"},
                        Case{PinKeepContents, "kept", "", "kept"}, Case{PinTruncate, "stale contents", "1\n", "1\n"},
                        Case{PinTruncate, "0\n", "", ""}}) {
    SCOPED_TRACE(c.Before + " <- " + c.Bytes);
    Put("pin", c.Before);
    const TPinFile file = PinOpen(Path("pin"), c.Mode);
    ASSERT_NE(file, -1) << std::strerror(errno);
    EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a pin file must not outlive an exec";
    EXPECT_EQ(PinWrite(file, c.Bytes), static_cast<int32_t>(c.Bytes.size()));
    EXPECT_EQ(PinClose(file), 0);
    EXPECT_EQ(Get("pin"), c.After);
  }
}

// sysfs makes the pin's files when the pin is exported; a file that is not
// there must stay absent, whatever the mode, also in a folder that is missing.
TEST_F(PinFileTest, AMissingFileIsNeverCreated) {
  for (const std::string& name : {std::string("value"), std::string("gpio186/value")}) {
    for (TPinOpenMode mode : {PinKeepContents, PinTruncate}) {
      SCOPED_TRACE(name + (mode == PinTruncate ? " truncated" : " kept"));
      errno = 0;
      EXPECT_EQ(PinOpen(Path(name), mode), -1);
      EXPECT_EQ(PinError(), ENOENT);
      EXPECT_FALSE(fs::exists(Path(name)));
    }
  }
}

// Each failed call answers -1, and PinError gives the code that the
// engine's report words ("Access denied" for EISDIR, and so on).
TEST_F(PinFileTest, FailuresAnswerMinusOneAndTheirCode) {
  fs::create_directory(Path("folder"));
  EXPECT_EQ(PinOpen(Path("folder"), PinKeepContents), -1);
  EXPECT_EQ(PinError(), EISDIR);

  EXPECT_EQ(PinWrite(-1, "186"), -1) << "the handle of a failed open";
  EXPECT_EQ(PinError(), EBADF);
  EXPECT_EQ(PinClose(-1), -1);
  EXPECT_EQ(PinError(), EBADF);

  // A file that takes the open but refuses the write, as sysfs refuses the
  // export of a pin it does not have: the failure shows at the write.
  const TPinFile full = PinOpen("/dev/full", PinKeepContents);
  ASSERT_NE(full, -1) << std::strerror(errno);
  EXPECT_EQ(PinWrite(full, "0\n"), -1);
  EXPECT_EQ(PinError(), ENOSPC);
  EXPECT_EQ(PinClose(full), 0);
  EXPECT_EQ(PinWrite(full, "1\n"), -1) << "a closed handle";
  EXPECT_EQ(PinError(), EBADF);
}

// ---- The clock ----

TEST(PlatformClock, TicksRunAtAHundredASecond) {
  const auto start = Clock::now();
  const uint32_t before = ClockTicks();
  usleep(300000);
  const uint32_t ticks = ClockTicks() - before;
  const long tenths = MsSince(start) / 10;  // however long the sleep really took
  EXPECT_GE(static_cast<long>(ticks), tenths - 3);
  EXPECT_LE(static_cast<long>(ticks), tenths + 3);
  EXPECT_GE(ticks, 28u);
}

TEST(PlatformClock, SleepLastsItsMilliseconds) {
  for (uint32_t ms : {0u, 25u, 90u}) {
    const auto start = Clock::now();
    ClockSleep(ms);
    const long took = MsSince(start);
    EXPECT_GE(took, static_cast<long>(ms)) << ms;
    EXPECT_LT(took, static_cast<long>(ms) + 1000) << ms;
  }
}

}  // namespace
