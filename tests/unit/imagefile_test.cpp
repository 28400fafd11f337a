// The image loader: the file lines, the listing, and every way a file can
// fail to load.
#include "frontend/imagefile.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tests/unit/enginetest.h"

namespace {

using bootlink::Buffer;
using bootlink::BufferLongs;
using bootlink::LongCount;
using enginetest::Lines;

constexpr uint32_t Sentinel = 0xDEADBEEF;

class ImageFileTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    char pattern[] = "/tmp/chipfeed-image-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    Dir = pattern;
    // Others may pass through: an unprivileged child must reach the files.
    chmod(Dir.c_str(), 0755);
    Buffer.fill(Sentinel);
    LongCount = -1;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(Dir, ignored);
    EngineTest::TearDown();
  }

  std::string Make(const std::string& Name, const std::vector<uint8_t>& Bytes, mode_t Mode = 0644) {
    const std::string path = Dir + "/" + Name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                                static_cast<std::streamsize>(Bytes.size()));
    chmod(path.c_str(), Mode);
    return path;
  }

  // An image of N longs whose long i is i * 0x01010101 + 1.
  std::string MakeLongs(const std::string& Name, size_t N) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < N; ++i) {
      const uint32_t v = static_cast<uint32_t>(i) * 0x01010101u + 1;
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<uint8_t>(v >> (8 * b)));
    }
    return Make(Name, bytes);
  }

  // Loads Path and returns the message of the EInOutError it raised ("" when none).
  std::string LoadFailure(const std::string& Path) {
    try {
      frontend::LoadImageFile(Path);
    } catch (const failreport::EInOutError& e) {
      return e.what();
    }
    return "";
  }

  // Runs Body in a child process and returns its exit status (or -1). With
  // WithoutPrivilege, root first gives up its override of file permissions.
  template <typename F>
  int InChild(F Body, bool WithoutPrivilege = false) {
    failreport::FlushOutput();
    const pid_t pid = fork();
    if (pid == 0) {
      if (WithoutPrivilege && geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(99);
      _exit(Body());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  template <typename F>
  int InChildWithoutPrivilege(F Body) {
    return InChild(Body, true);
  }

  std::string Dir;
};

TEST_F(ImageFileTest, ListsEveryLongInUpperCaseHexOfAtLeastFiveDigits) {
  const auto path = Make("three.bin", {0x01, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0});
  frontend::LoadImageFile(path);
  EXPECT_EQ(Output(), Lines({"File size : 3", "file read3", "0 00001", "1 FFFFFFFF", "2 000FF"}));
  EXPECT_EQ(LongCount, 3);
  EXPECT_EQ(Buffer[0], 1u);
  EXPECT_EQ(Buffer[1], 0xFFFFFFFFu);
  EXPECT_EQ(Buffer[2], 0xFFu);
  EXPECT_EQ(Buffer[3], Sentinel);
}

TEST_F(ImageFileTest, ListingWidthGrowsWithTheValue) {
  const auto path = Make("widths.bin", {0, 0, 0, 0, 0xCD, 0xAB, 0x0F, 0, 0x78, 0x56, 0x34, 0x12, 0xAB, 0x89, 0x67, 0});
  frontend::LoadImageFile(path);
  EXPECT_EQ(Output(), Lines({"File size : 4", "file read4", "0 00000", "1 FABCD", "2 12345678", "3 6789AB"}));
}

TEST_F(ImageFileTest, TrailingBytesAreIgnored) {
  const auto path = Make("ten.bin", {1, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB});
  frontend::LoadImageFile(path);
  EXPECT_EQ(Output(), Lines({"File size : 2", "file read2", "0 00001", "1 00002"}));
  EXPECT_EQ(LongCount, 2);
  EXPECT_EQ(Buffer[2], Sentinel);
}

// The chip can take 1 to 8,192 longs. Anything else is refused right after
// the size line, before a byte is read into the buffer (and so before the
// chip is ever contacted).
TEST_F(ImageFileTest, ImagesTheChipCannotTakeAreRefusedAfterTheSizeLine) {
  struct Case {
    const char* Name;
    size_t Bytes;
    const char* SizeLine;
    const char* Message;
  };
  for (const Case& c : {Case{"empty", 0, "File size : 0", "Image file is empty"},
                        Case{"three bytes", 3, "File size : 0", "Image file is empty"},
                        Case{"8,193 longs", 4 * 8193, "File size : 8193", "Image file too large"},
                        Case{"8,193 longs and 3 bytes", 4 * 8193 + 3, "File size : 8193", "Image file too large"},
                        Case{"8,194 longs", 4 * 8194, "File size : 8194", "Image file too large"}}) {
    SCOPED_TRACE(c.Name);
    const size_t start = Output().size();
    std::vector<uint8_t> bytes(c.Bytes, 0x5A);
    EXPECT_EQ(LoadFailure(Make("refused.bin", bytes)), c.Message);
    EXPECT_EQ(Output().substr(start), Lines({c.SizeLine}));
    EXPECT_EQ(LongCount, -1);
    for (int i = 0; i < BufferLongs; ++i) ASSERT_EQ(Buffer[i], Sentinel) << "index " << i;
  }
}

TEST_F(ImageFileTest, TheLargestImageFillsTheChipsRamAndTrailingBytesStayIgnored) {
  for (size_t extra : {0, 3}) {
    SCOPED_TRACE(std::to_string(extra) + " trailing bytes");
    const size_t start = Output().size();
    std::string path = MakeLongs("full.bin", bootlink::MaxImageLongs);
    if (extra) std::ofstream(path, std::ios::binary | std::ios::app).write("\x01\x02\x03", 3);
    frontend::LoadImageFile(path);
    EXPECT_EQ(LongCount, 8192);
    EXPECT_EQ(Buffer[8191], 8191u * 0x01010101u + 1);
    EXPECT_EQ(Buffer[8192], Sentinel);
    const std::string out = Output().substr(start);
    EXPECT_TRUE(out.starts_with("File size : 8192\nfile read8192\n0 00001\n1 1010102\n"));
    EXPECT_TRUE(out.ends_with("\n8190 1E1E1DFF\n8191 1F1F1F00\n")) << out.substr(out.size() - 60);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 8192);
  }
}

// A file that yields fewer longs than its size announced is refused after
// its "file read" line: the longs that did not come must not go to the chip
// as whatever the buffer held. A sysfs attribute announces 4,096 bytes and
// holds a few.
TEST_F(ImageFileTest, AShortReadIsRefusedBeforeTheChipIsTouched) {
  std::string path;
  for (const char* candidate : {"/sys/kernel/uevent_seqnum", "/sys/kernel/mm/transparent_hugepage/enabled",
                                "/sys/class/net/lo/mtu", "/sys/power/state"}) {
    struct stat info;
    if (stat(candidate, &info) == 0 && info.st_size == 4096 && access(candidate, R_OK) == 0) {
      path = candidate;
      break;
    }
  }
  if (path.empty()) GTEST_SKIP() << "no sysfs attribute at hand";
  std::ifstream in(path, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_LT(content.size(), 4096u);
  try {
    frontend::LoadImageFile(path);
    FAIL() << "a short read was taken";
  } catch (const failreport::EInOutError& e) {
    EXPECT_STREQ(e.what(), "Image file could not be read whole");
  }
  EXPECT_EQ(LongCount, -1) << "no count was set";
  EXPECT_EQ(Output(), Lines({"File size : 1024", "file read" + std::to_string(content.size() / 4)}));
  EXPECT_EQ(fakeserial::Calls.size(), 0u);
}

// Each long is made from its four bytes, least significant first, whatever
// the host's own byte order.
TEST(ImageBytes, LongsAreLittleEndianOnEveryHost) {
  const uint8_t bytes[] = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 0x00, 0x80};
  EXPECT_EQ(frontend::LittleEndianLong(bytes), 0x04030201u);
  EXPECT_EQ(frontend::LittleEndianLong(bytes + 4), 0x800000FFu);
}

TEST_F(ImageFileTest, FileFailuresCarryThePlatformsMessage) {
  mkdir((Dir + "/folder.bin").c_str(), 0755);
  mkfifo((Dir + "/pipe.bin").c_str(), 0644);  // no writer: opening must not wait for one
  struct Case {
    std::string Path;
    const char* Message;
  };
  for (const Case& c : {Case{Dir + "/missing.bin", "File not found"},
                        Case{Dir + "/nofolder/x.bin", "Invalid filename"},
                        Case{Dir + "/folder.bin", "Access denied"},
                        Case{Dir + "/pipe.bin", "Not a regular file"},
                        Case{"/dev/null", "Not a regular file"}}) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(LoadFailure(c.Path), c.Message);
  }
  // The open is the first step: nothing was printed, nothing loaded.
  EXPECT_EQ(Output(), "");
  EXPECT_EQ(LongCount, -1);
}

// A child process changes folder, so that the test keeps its own (which it
// may not be allowed to enter again: the tests also run as an ordinary user
// from a folder of root's). An empty path names no file there.
TEST_F(ImageFileTest, ARelativePathIsTakenFromTheCurrentFolder) {
  MakeLongs("rel.bin", 1);
  const int status = InChild([&] {
    if (chdir(Dir.c_str()) != 0) return 9;
    if (LoadFailure("nofolder/rel.bin") != "Invalid filename") return 1;
    if (LoadFailure("") != "File not found") return 2;
    if (LoadFailure("rel.bin") != "" || LongCount != 1) return 3;
    return 0;
  });
  EXPECT_EQ(status, 0) << "1: a missing folder, 2: the empty path, 3: the file itself";
}

TEST_F(ImageFileTest, PermissionsDecideWithoutNeedingWriteAccess) {
  const auto readOnly = Make("readonly.bin", {7, 0, 0, 0}, 0444);
  const auto unreadable = Make("unreadable.bin", {7, 0, 0, 0}, 0000);
  // 0: loaded; 1: "Access denied"; anything else: a wrong outcome.
  auto outcome = [this](const std::string& Path) {
    return InChildWithoutPrivilege([&] {
      const std::string message = LoadFailure(Path);
      if (message.empty()) return LongCount == 1 && Buffer[0] == 7 ? 0 : 3;
      return message == "Access denied" ? 1 : 2;
    });
  };
  EXPECT_EQ(outcome(readOnly), 0) << "a read-only image must load";
  EXPECT_EQ(outcome(unreadable), 1);
}

TEST_F(ImageFileTest, TooManyOpenFilesHasItsOwnMessage) {
#ifdef __SANITIZE_ADDRESS__
  // The sanitizer runtime checks memory through a pipe of its own while the
  // failure is built; with every descriptor taken that check itself fails.
  GTEST_SKIP() << "not under the sanitizers: their runtime needs free descriptors";
#endif
  const auto path = MakeLongs("one.bin", 1);
  const int status = InChildWithoutPrivilege([&] {
    // Use up every descriptor the new limit allows.
    rlimit limit{16, 16};
    if (setrlimit(RLIMIT_NOFILE, &limit) != 0) return 4;
    while (open("/dev/null", O_RDONLY) != -1) {
    }
    return LoadFailure(path) == "Too many open files" ? 0 : 1;
  });
  EXPECT_EQ(status, 0);
}

}  // namespace
