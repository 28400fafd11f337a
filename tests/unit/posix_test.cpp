// The POSIX variants of serial/ and platform/ on the real thing: the serial layer on
// pseudo-terminals, the platform layer on files of the test's own and on
// the real clock. Nothing here needs root or touches /sys.
//
// The serial layer's ioctl and tcsetattr calls are wrapped at link time (see
// CMakeLists.txt): each is recorded and then passed on to the C library, so
// the tests see the exact terminal record and modem-line requests, also
// where a pseudo-terminal keeps less than it was given (it forces CS8 and
// drops parity, and has no modem lines at all).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "serial/ttyport.h"

// ---- Recording wrappers ----

struct IoctlCall {
  int Fd;
  unsigned long Request;
  uint32_t Mask;  // the word the argument points at, for modem-line requests
};
struct TcsetattrCall {
  int Fd;
  int When;
  termios Record;
};
std::vector<IoctlCall> Ioctls;
std::vector<TcsetattrCall> Tcsetattrs;
std::vector<char> Order;  // 'i' for an ioctl, 't' for a tcsetattr

extern "C" {
int __real_ioctl(int Fd, unsigned long Request, ...);
int __real_tcsetattr(int Fd, int When, const termios* Record);

int __wrap_ioctl(int Fd, unsigned long Request, ...) {
  va_list args;
  va_start(args, Request);
  void* arg = va_arg(args, void*);
  va_end(args);
  IoctlCall call{Fd, Request, 0};
  if (Request == TIOCMBIS || Request == TIOCMBIC || Request == TIOCMSET)
    std::memcpy(&call.Mask, arg, sizeof call.Mask);
  if (Request == TCFLSH) call.Mask = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(arg));
  Ioctls.push_back(call);
  Order.push_back('i');
  return __real_ioctl(Fd, Request, arg);
}

int __wrap_tcsetattr(int Fd, int When, const termios* Record) {
  Tcsetattrs.push_back({Fd, When, *Record});
  Order.push_back('t');
  return __real_tcsetattr(Fd, When, Record);
}
}

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point Start) {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - Start).count());
}

// An ordinary file of the test's own under /tmp, holding Text at the start,
// so that whoever runs the test may write it; removed with the object.
struct TempFile {
  explicit TempFile(const std::string& Text) {
    char name[] = "/tmp/chipfeed-posix-test-XXXXXX";
    const int fd = mkstemp(name);
    EXPECT_NE(fd, -1) << std::strerror(errno);
    if (fd == -1) return;
    Path = name;
    EXPECT_EQ(write(fd, Text.data(), Text.size()), static_cast<ssize_t>(Text.size()));
    close(fd);
  }
  ~TempFile() {
    if (!Path.empty()) unlink(Path.c_str());
  }
  std::string Contents() const {
    std::ifstream in(Path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  std::string Path;
};

// A pseudo-terminal: the test holds the master, the layer opens the slave.
class PtyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_NE(Master, -1);
    ASSERT_EQ(grantpt(Master), 0);
    ASSERT_EQ(unlockpt(Master), 0);
    Slave = ptsname(Master);
    Ioctls.clear();
    Tcsetattrs.clear();
    Order.clear();
  }
  void TearDown() override {
    if (Port != -1) SerClose(Port);
    close(Master);
  }

  // Bytes written at the master become readable at the slave a moment
  // later (the terminal layer hands them over asynchronously): wait for them.
  void SendAndSettle(const std::vector<uint8_t>& Bytes, size_t Expected) {
    ASSERT_EQ(write(Master, Bytes.data(), Bytes.size()), static_cast<ssize_t>(Bytes.size()));
    for (int i = 0; i < 200; ++i) {
      int waiting = 0;
      ioctl(Port, FIONREAD, &waiting);
      if (static_cast<size_t>(waiting) >= Expected) return;
      usleep(1000);
    }
    FAIL() << "the bytes never arrived";
  }

  // Opens the port and sets the engine's line; the records then hold the
  // settings calls alone.
  void OpenConfigured() {
    Port = SerOpen(Slave);
    ASSERT_NE(Port, -1);
    Ioctls.clear();
    Tcsetattrs.clear();
    Order.clear();
    EXPECT_EQ(SerSetParams(Port, 115200, 8, NoneParity, 1, 0), 0);
  }

  int Master = -1;
  std::string Slave;
  TSerialHandle Port = -1;
};

TEST_F(PtyTest, EngineSettingsReadBackAsARawLine) {
  OpenConfigured();
  termios t;
  std::memset(&t, 0xA5, sizeof t);
  ASSERT_EQ(tcgetattr(Port, &t), 0);
  EXPECT_EQ(t.c_cflag, 0x18B2u);
  EXPECT_EQ(t.c_iflag, 0u);
  EXPECT_EQ(t.c_oflag, 0u);
  EXPECT_EQ(t.c_lflag, 0u);
  EXPECT_EQ(t.c_line, 0);
  for (size_t i = 0; i < NCCS; ++i) EXPECT_EQ(t.c_cc[i], 0) << "c_cc[" << i << "]";
  EXPECT_EQ(t.c_ispeed, 0x1002u);
  EXPECT_EQ(t.c_ospeed, 0x1002u);
  // Flush both queues first, then apply the record at once.
  ASSERT_EQ(Ioctls.size(), 1u);
  EXPECT_EQ(Ioctls[0].Request, static_cast<unsigned long>(TCFLSH));
  EXPECT_EQ(Ioctls[0].Mask, static_cast<uint32_t>(TCIOFLUSH));
  ASSERT_EQ(Tcsetattrs.size(), 1u);
  EXPECT_EQ(Tcsetattrs[0].When, TCSANOW);
  EXPECT_EQ(Order, (std::vector<char>{'i', 't'}));
}

struct FrameCase {
  const char* Name;
  int32_t BitsPerSec;
  int32_t ByteSize;
  TParityType Parity;
  int32_t StopBits;
  TSerialFlags Flags;
  tcflag_t Speed;
  tcflag_t Frame;  // c_cflag bits beyond the speed, CREAD and CLOCAL
};

class FrameTest : public PtyTest, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(FrameTest, RecordHoldsTheSpeedAndFrameAndNothingElse) {
  const FrameCase& c = GetParam();
  Port = SerOpen(Slave);
  ASSERT_NE(Port, -1);
  Tcsetattrs.clear();
  EXPECT_EQ(SerSetParams(Port, c.BitsPerSec, c.ByteSize, c.Parity, c.StopBits, c.Flags), 0);
  ASSERT_EQ(Tcsetattrs.size(), 1u);
  const termios& t = Tcsetattrs[0].Record;
  EXPECT_EQ(t.c_cflag, c.Speed | CREAD | CLOCAL | c.Frame);
  EXPECT_EQ(t.c_ispeed, c.Speed);
  EXPECT_EQ(t.c_ospeed, c.Speed);
  EXPECT_EQ(t.c_iflag | t.c_oflag | t.c_lflag | t.c_line, 0u);
  termios zero;
  std::memset(&zero, 0, sizeof zero);
  EXPECT_EQ(std::memcmp(t.c_cc, zero.c_cc, sizeof t.c_cc), 0);
  // The speed is what the line really runs at.
  termios back;
  ASSERT_EQ(tcgetattr(Port, &back), 0);
  EXPECT_EQ(cfgetospeed(&back), c.Speed);
  EXPECT_EQ(cfgetispeed(&back), c.Speed);
}

constexpr tcflag_t Eight = CS8;

INSTANTIATE_TEST_SUITE_P(
    Ttyport, FrameTest,
    ::testing::Values(
        FrameCase{"Engine", 115200, 8, NoneParity, 1, 0, 0x1002, Eight},
        FrameCase{"B9600", 9600, 8, NoneParity, 1, 0, 0xD, Eight},
        FrameCase{"ZeroIs9600", 0, 8, NoneParity, 1, 0, 0xD, Eight},
        FrameCase{"NegativeIs9600", -5, 8, NoneParity, 1, 0, 0xD, Eight},
        FrameCase{"B50", 50, 8, NoneParity, 1, 0, 0x1, Eight},
        FrameCase{"B75", 75, 8, NoneParity, 1, 0, 0x2, Eight},
        FrameCase{"B110", 110, 8, NoneParity, 1, 0, 0x3, Eight},
        FrameCase{"B134", 134, 8, NoneParity, 1, 0, 0x4, Eight},
        FrameCase{"B150", 150, 8, NoneParity, 1, 0, 0x5, Eight},
        FrameCase{"B200", 200, 8, NoneParity, 1, 0, 0x6, Eight},
        FrameCase{"B300", 300, 8, NoneParity, 1, 0, 0x7, Eight},
        FrameCase{"B600", 600, 8, NoneParity, 1, 0, 0x8, Eight},
        FrameCase{"B1200", 1200, 8, NoneParity, 1, 0, 0x9, Eight},
        FrameCase{"B1800", 1800, 8, NoneParity, 1, 0, 0xA, Eight},
        FrameCase{"B2400", 2400, 8, NoneParity, 1, 0, 0xB, Eight},
        FrameCase{"B4800", 4800, 8, NoneParity, 1, 0, 0xC, Eight},
        FrameCase{"B19200", 19200, 8, NoneParity, 1, 0, 0xE, Eight},
        FrameCase{"B38400", 38400, 8, NoneParity, 1, 0, 0xF, Eight},
        FrameCase{"B57600", 57600, 8, NoneParity, 1, 0, 0x1001, Eight},
        FrameCase{"B230400", 230400, 8, NoneParity, 1, 0, 0x1003, Eight},
        FrameCase{"B460800", 460800, 8, NoneParity, 1, 0, 0x1004, Eight},
        FrameCase{"B500000", 500000, 8, NoneParity, 1, 0, 0x1005, Eight},
        FrameCase{"B921600", 921600, 8, NoneParity, 1, 0, 0x1007, Eight},
        FrameCase{"B1000000", 1000000, 8, NoneParity, 1, 0, 0x1008, Eight},
        FrameCase{"B4000000", 4000000, 8, NoneParity, 1, 0, 0x100F, Eight},
        FrameCase{"FiveBits", 9600, 5, NoneParity, 1, 0, 0xD, CS5},
        FrameCase{"SixBits", 9600, 6, NoneParity, 1, 0, 0xD, CS6},
        FrameCase{"SevenBits", 9600, 7, NoneParity, 1, 0, 0xD, CS7},
        FrameCase{"FourBitsIsEight", 9600, 4, NoneParity, 1, 0, 0xD, Eight},
        FrameCase{"NineBitsIsEight", 9600, 9, NoneParity, 1, 0, 0xD, Eight},
        FrameCase{"OddParity", 9600, 8, OddParity, 1, 0, 0xD, Eight | PARENB | PARODD},
        FrameCase{"EvenParity", 9600, 8, EvenParity, 1, 0, 0xD, Eight | PARENB},
        FrameCase{"NoStopBitsIsOne", 9600, 8, NoneParity, 0, 0, 0xD, Eight},
        FrameCase{"TwoStopBits", 9600, 8, NoneParity, 2, 0, 0xD, Eight | CSTOPB},
        FrameCase{"ThreeStopBitsIsOne", 9600, 8, NoneParity, 3, 0, 0xD, Eight},
        FrameCase{"RtsCts", 9600, 8, NoneParity, 1, RtsCtsFlowControl, 0xD, Eight | CRTSCTS},
        FrameCase{"Everything", 57600, 7, OddParity, 2, RtsCtsFlowControl, 0x1001,
                  CS7 | PARENB | PARODD | CSTOPB | CRTSCTS}),
    [](const auto& info) { return std::string(info.param.Name); });

// A rate without a speed code of its own goes to the driver as the number
// itself (BOTHER), through the kernel's second terminal record; the line
// then reports that rate, and keeps the engine's raw frame.
TEST_F(PtyTest, AnyRateRunsAsTheNumberItself) {
  for (int32_t rate : {14400, 250000, 256000, 1234567, 3}) {
    SCOPED_TRACE(rate);
    if (Port != -1) SerClose(Port);
    Port = SerOpen(Slave);
    ASSERT_NE(Port, -1);
    Tcsetattrs.clear();
    ASSERT_EQ(SerSetParams(Port, rate, 8, NoneParity, 1, 0), 0) << SerLastError();
    EXPECT_TRUE(Tcsetattrs.empty()) << "the rate goes in through TCSETS2";
    termios2 back;
    ASSERT_EQ(ioctl(Port, TCGETS2, &back), 0);
    EXPECT_EQ(back.c_ospeed, static_cast<speed_t>(rate));
    EXPECT_EQ(back.c_ispeed, static_cast<speed_t>(rate));
    EXPECT_EQ(back.c_cflag & CBAUD, TermiosAnyRate);
    EXPECT_EQ(back.c_cflag & (CSIZE | PARENB | CSTOPB | CRTSCTS), static_cast<tcflag_t>(CS8));
    EXPECT_EQ(back.c_lflag, 0u);
  }
}

// A port that refuses its settings says so: -1 and the system's words.
TEST(Ttyport, SettingsThatFailAreReported) {
  EXPECT_EQ(SerSetParams(-1, 115200, 8, NoneParity, 1, 0), -1);
  EXPECT_EQ(SerLastError(), "Bad file descriptor");
  EXPECT_EQ(SerSetParams(-1, 250000, 8, NoneParity, 1, 0), -1);
  EXPECT_EQ(SerLastError(), "Bad file descriptor");
}

// A wait for input sleeps on the port: it ends when bytes come, with them,
// or after its time with none; a line whose far end has gone fails.
TEST_F(PtyTest, AWaitForInputEndsWithTheFirstBytesOrItsTime) {
  OpenConfigured();
  uint8_t buf[256];
  auto start = Clock::now();
  EXPECT_EQ(SerReadWait(Port, buf, 256, 50), 0);
  EXPECT_GE(MsSince(start), 50);

  const pid_t child = fork();
  if (child == 0) {
    usleep(100000);
    const uint8_t answer[2] = {0xFE, 0xFF};
    _exit(write(Master, answer, 2) == 2 ? 0 : 1);
  }
  start = Clock::now();
  const int32_t got = SerReadWait(Port, buf, 256, 20000);
  EXPECT_LT(MsSince(start), 20000) << "it came back with the bytes, not at its time";
  ASSERT_GE(got, 1);
  EXPECT_EQ(buf[0], 0xFE);
  int status = 0;
  waitpid(child, &status, 0);

  close(Master);
  Master = posix_openpt(O_RDWR | O_NOCTTY);  // the fixture closes one
  start = Clock::now();
  int32_t after = 0;
  for (int i = 0; i < 3 && after >= 0; ++i) after = SerReadWait(Port, buf, 256, 5000);
  EXPECT_EQ(after, -1) << "a hung-up line fails instead of reading nothing for ever";
  EXPECT_LT(MsSince(start), 5000);
}

// Another process that holds the port, opened by `Open` in the child
// (which says whether it could), until ReleaseHolder. Pid is -1 when the
// child could not open the port.
struct Holder {
  pid_t Pid = -1;
  int ReleaseFd = -1;
};

Holder HoldInAnotherProcess(const std::function<bool()>& Open) {
  int ready[2], release[2];
  if (pipe(ready) != 0 || pipe(release) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    const char ok = Open() ? 'y' : 'n';
    if (write(ready[1], &ok, 1) != 1) _exit(2);
    char c;
    if (read(release[0], &c, 1) != 1) _exit(3);
    _exit(0);
  }
  char ok = 0;
  const bool opened = read(ready[0], &ok, 1) == 1 && ok == 'y';
  for (int fd : {ready[0], ready[1], release[0]}) close(fd);
  if (!opened) {
    close(release[1]);
    waitpid(child, nullptr, 0);
    return {};
  }
  return {child, release[1]};
}

// Lets the holder go; true when it ended normally.
bool ReleaseHolder(const Holder& H) {
  const bool told = write(H.ReleaseFd, "x", 1) == 1;
  close(H.ReleaseFd);
  int status = 0;
  waitpid(H.Pid, &status, 0);
  return told && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Another program that has the port open without taking its lock (a serial
// terminal left running) is found and named; so is the port then kept for
// us alone (exclusive mode) until we close it.
TEST_F(PtyTest, AProgramHoldingThePortWithoutALockIsNamed) {
  const Holder terminal = HoldInAnotherProcess([this] {
    close(Master);  // a terminal program holds the device alone, not the far end
    return open(Slave.c_str(), O_RDWR | O_NOCTTY) != -1;  // no flock, as a terminal program
  });
  ASSERT_NE(terminal.Pid, -1);
  EXPECT_EQ(SerOpen(Slave), -1);
  EXPECT_EQ(SerLastError(), "Port in use by posix_tests (pid " + std::to_string(terminal.Pid) + ")");
  EXPECT_TRUE(ReleaseHolder(terminal));
  Port = SerOpen(Slave);
  EXPECT_NE(Port, -1) << SerLastError();
}

// The exclusive mode keeps later openers out (the kernel lets root through,
// so the test opens as another user where it can) and ends with our close,
// even while the far end keeps its own hold on the device.
TEST_F(PtyTest, ThePortIsExclusiveWhileOpenAndFreeAfterTheClose) {
  if (geteuid() != 0) GTEST_SKIP() << "opening as another user needs root";
  ASSERT_EQ(chmod(Slave.c_str(), 0666), 0);
  const int hold = open(Slave.c_str(), O_RDWR | O_NOCTTY);  // the far end's own hold, as a simulated chip keeps
  ASSERT_NE(hold, -1);
  // The far end holds the master too: it is the line, not a competitor.
  Port = SerOpen(Slave);
  ASSERT_NE(Port, -1) << SerLastError();
  auto openAsNobody = [&] {
    const pid_t child = fork();
    if (child == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(2);
      const int fd = open(Slave.c_str(), O_RDWR | O_NOCTTY);
      _exit(fd == -1 ? (errno == EBUSY ? 1 : 3) : 0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  };
  EXPECT_EQ(openAsNobody(), 1) << "kept out while we have the port";
  SerClose(Port);
  Port = -1;
  EXPECT_EQ(openAsNobody(), 0) << "free once we closed it";
  close(hold);
}

TEST_F(PtyTest, ReadsNeverWaitAndTakeAtMostTheCountAsked) {
  Port = SerOpen(Slave);
  ASSERT_NE(Port, -1);
  // Sent before the line is configured: thrown away by SerSetParams.
  SendAndSettle({'o', 'l', 'd', '\n'}, 4);
  SerSetParams(Port, 115200, 8, NoneParity, 1, 0);
  uint8_t buf[512];
  const auto start = Clock::now();
  EXPECT_EQ(SerRead(Port, buf, 256), 0);
  EXPECT_LT(MsSince(start), 500) << "a read with nothing waiting must come back at once";

  std::vector<uint8_t> ten(10);
  for (size_t i = 0; i < ten.size(); ++i) ten[i] = static_cast<uint8_t>(0xF0 + i);
  SendAndSettle(ten, 10);
  EXPECT_EQ(SerRead(Port, buf, 256), 10);
  EXPECT_EQ(std::vector<uint8_t>(buf, buf + 10), ten);

  std::vector<uint8_t> many(300);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
  SendAndSettle(many, 300);
  EXPECT_EQ(SerRead(Port, buf, 256), 256);
  EXPECT_EQ(buf[255], 255);
  EXPECT_EQ(SerRead(Port, buf, 256), 44);
  EXPECT_EQ(buf[0], 0);  // byte 256
  EXPECT_EQ(buf[43], 43);
  EXPECT_EQ(SerRead(Port, buf, 256), 0);
}

TEST_F(PtyTest, WritesPassEveryByteUnchanged) {
  OpenConfigured();
  std::vector<uint8_t> all(256);
  for (size_t i = 0; i < all.size(); ++i) all[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(SerWrite(Port, all.data(), 256), 256);
  std::vector<uint8_t> got;
  uint8_t buf[512];
  pollfd p{Master, POLLIN, 0};
  while (got.size() < all.size() && poll(&p, 1, 1000) == 1) {
    const ssize_t n = read(Master, buf, sizeof buf);
    if (n <= 0) break;
    got.insert(got.end(), buf, buf + n);
  }
  EXPECT_EQ(got, all);
  EXPECT_EQ(SerWrite(Port, all.data(), 0), 0);
}

TEST_F(PtyTest, ClosedOrInvalidHandlesFailWithMinusOne) {
  OpenConfigured();
  const TSerialHandle closed = Port;
  SerClose(Port);
  Port = -1;
  uint8_t buf[4] = {1, 2, 3, 4};
  for (TSerialHandle h : {closed, TSerialHandle{-1}}) {
    EXPECT_EQ(SerRead(h, buf, 4), -1) << h;
    EXPECT_EQ(SerWrite(h, buf, 4), -1) << h;
  }
}

TEST(Ttyport, OpeningWhatIsNotATerminalFailsAndSaysWhy) {
  struct Case {
    const char* Name;
    const char* Why;
  };
  for (const Case& c : {Case{"/dev/chipfeed-no-such-port", "No such file or directory"},
                        Case{"/nonexistent-folder/ttyS0", "No such file or directory"},
                        Case{"", "No such file or directory"}, Case{"/dev/null", "Not a serial port"},
                        Case{"/tmp", "Is a directory"}}) {
    errno = 0;
    EXPECT_EQ(SerOpen(c.Name), -1) << c.Name;
    EXPECT_EQ(SerLastError(), c.Why) << c.Name;
  }
  // An ordinary file named by mistake (one of the test's own, so that any
  // user may open it for writing) is refused and keeps its contents.
  const TempFile image("image");
  EXPECT_EQ(SerOpen(image.Path), -1);
  EXPECT_EQ(SerLastError(), "Not a serial port");
  EXPECT_EQ(image.Contents(), "image");
}

TEST_F(PtyTest, APortHeldByAnotherProcessCannotBeOpened) {
  const Holder loader = HoldInAnotherProcess([this] { return SerOpen(Slave) != -1; });
  ASSERT_NE(loader.Pid, -1) << "the other process could not open the port";
  EXPECT_EQ(SerOpen(Slave), -1);
  EXPECT_EQ(SerLastError(), "Port in use by another program");
  // Once the holder is gone, the port is free again.
  EXPECT_TRUE(ReleaseHolder(loader));
  Port = SerOpen(Slave);
  EXPECT_NE(Port, -1);
}

TEST_F(PtyTest, OpeningDoesNotMakeItTheControllingTerminal) {
  const pid_t child = fork();
  if (child == 0) {
    if (setsid() == -1) _exit(2);  // a new session, with no controlling terminal
    const TSerialHandle h = SerOpen(Slave);
    if (h == -1) _exit(3);
    // With a controlling terminal, /dev/tty would open.
    _exit(open("/dev/tty", O_RDWR) == -1 ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(PtyTest, OpenedPortsWriteAndReadInBlockingMode) {
  // Opened without waiting for a carrier, then switched back to blocking.
  Port = SerOpen(Slave);
  ASSERT_NE(Port, -1);
  EXPECT_EQ(fcntl(Port, F_GETFL) & O_NONBLOCK, 0);
}

TEST_F(PtyTest, DtrAndRtsTouchOnlyTheirOwnLine) {
  OpenConfigured();
  Ioctls.clear();
  SerSetDTR(Port, true);
  SerSetDTR(Port, false);
  SerSetRTS(Port, true);
  SerSetRTS(Port, false);
  ASSERT_EQ(Ioctls.size(), 4u);
  const unsigned long bis = TIOCMBIS, bic = TIOCMBIC;
  EXPECT_EQ(Ioctls[0].Request, bis);
  EXPECT_EQ(Ioctls[0].Mask, static_cast<uint32_t>(TIOCM_DTR));
  EXPECT_EQ(Ioctls[1].Request, bic);
  EXPECT_EQ(Ioctls[1].Mask, static_cast<uint32_t>(TIOCM_DTR));
  EXPECT_EQ(Ioctls[2].Request, bis);
  EXPECT_EQ(Ioctls[2].Mask, static_cast<uint32_t>(TIOCM_RTS));
  EXPECT_EQ(Ioctls[3].Request, bic);
  EXPECT_EQ(Ioctls[3].Mask, static_cast<uint32_t>(TIOCM_RTS));
  for (const auto& c : Ioctls) EXPECT_EQ(c.Fd, Port);
  // A pseudo-terminal has no modem lines: the kernel refuses the request
  // (ENOTTY), and the layer drops that without harm to the line.
  int lines = 0;
  EXPECT_EQ(ioctl(Port, TIOCMGET, &lines), -1);
  uint8_t b = 0x5A;
  EXPECT_EQ(SerWrite(Port, &b, 1), 1);
  EXPECT_FALSE(SerGetCTS(Port));
  EXPECT_FALSE(SerGetDSR(Port));
  EXPECT_FALSE(SerGetRI(Port));
}

TEST_F(PtyTest, SavedStateComesBackSettingsFirstThenModemLines) {
  OpenConfigured();
  const TSerialState saved = SerSaveState(Port);
  EXPECT_EQ(saved.tios.c_cflag, 0x18B2u);
  SerSetParams(Port, 9600, 7, EvenParity, 2, 0);
  Order.clear();
  Ioctls.clear();
  Tcsetattrs.clear();
  SerRestoreState(Port, saved);
  EXPECT_EQ(Order, (std::vector<char>{'t', 'i'}));
  ASSERT_EQ(Ioctls.size(), 1u);
  EXPECT_EQ(Ioctls[0].Request, static_cast<unsigned long>(TIOCMSET));
  EXPECT_EQ(Ioctls[0].Mask, saved.LineState);
  termios back;
  ASSERT_EQ(tcgetattr(Port, &back), 0);
  EXPECT_EQ(back.c_cflag, 0x18B2u);
}

// The look for holders, on a /proc of the test's own: descriptor links to
// real devices, comm names and fdinfo files as the kernel writes them.
TEST_F(PtyTest, HoldersAreFoundAsFuserFindsThemAndTheFarEndIsLeftOut) {
  struct stat device;
  ASSERT_EQ(stat(Slave.c_str(), &device), 0);
  const std::string index = Slave.substr(Slave.rfind('/') + 1);
  const std::string otherIndex = std::to_string(std::stoi(index) + 1);
  struct Process {
    std::string Pid, Comm;
    std::vector<std::pair<std::string, std::string>> Fds;  // number, target
    std::string PtmxIndex;  // the tty-index of its /dev/ptmx descriptor 9, if any
  };
  struct Case {
    const char* Name;
    std::vector<Process> Processes;
    std::string Holder;
  };
  const std::string self = std::to_string(getpid());
  const std::vector<Case> cases = {
      {"a terminal program", {{"100", "minicom", {{"3", Slave}}, ""}}, "minicom (pid 100)"},
      {"ourselves", {{self, "chipfeed", {{"3", Slave}}, ""}}, ""},
      {"the far end of the line", {{"200", "chipsim", {{"3", Slave}}, index}}, ""},
      {"the far end of another line", {{"300", "chipsim", {{"3", Slave}}, otherIndex}}, "chipsim (pid 300)"},
      {"other devices only", {{"400", "bash", {{"0", "/dev/null"}, {"1", "/dev/zero"}}, ""}}, ""},
      {"not a process", {{"self", "x", {{"3", Slave}}, ""}}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    const std::string root = std::filesystem::temp_directory_path() / ("chipfeed-proc-" + std::to_string(getpid()));
    std::filesystem::remove_all(root);
    for (const Process& p : c.Processes) {
      const std::string dir = root + "/" + p.Pid;
      std::filesystem::create_directories(dir + "/fd");
      std::filesystem::create_directories(dir + "/fdinfo");
      std::ofstream(dir + "/comm") << p.Comm << "\n";
      for (const auto& [number, target] : p.Fds) std::filesystem::create_symlink(target, dir + "/fd/" + number);
      if (!p.PtmxIndex.empty()) {
        std::filesystem::create_symlink("/dev/ptmx", dir + "/fd/9");
        std::ofstream(dir + "/fdinfo/9") << "pos:\t0\nflags:\t0100002\nmnt_id:\t25\nino:\t2\ntty-index:\t"
                                        << p.PtmxIndex << "\n";
      }
    }
    EXPECT_EQ(SerPortHolder(root, device.st_rdev, getpid()), c.Holder);
    std::filesystem::remove_all(root);
  }
  EXPECT_EQ(SerPortHolder("/nonexistent-proc", device.st_rdev, getpid()), "");
}

// ---- The platform layer: pin files ----

// The export and direction files are written from the start without being
// cut; the value file is cut first. Either way the bytes go in as given.
TEST(PinFiles, WriteAnExistingFileAndCutItOnlyWhenAsked) {
  struct Case {
    TPinOpenMode Mode;
    std::string Before, Bytes, After;
  };
  for (const Case& c : {Case{PinKeepContents, "stale", "186", "186le"}, Case{PinKeepContents, "", "out", "out"},
                        Case{PinKeepContents, "kept", "", "kept"}, Case{PinTruncate, "stale contents", "1\n", "1\n"},
                        Case{PinTruncate, "0\n", "", ""}}) {
    SCOPED_TRACE(c.Before + " <- " + c.Bytes);
    const TempFile pin(c.Before);
    const TPinFile file = PinOpen(pin.Path, c.Mode);
    ASSERT_NE(file, -1) << std::strerror(errno);
    EXPECT_EQ(fcntl(file, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a pin file must not outlive an exec";
    EXPECT_EQ(PinWrite(file, c.Bytes), static_cast<int32_t>(c.Bytes.size()));
    EXPECT_EQ(PinClose(file), 0);
    EXPECT_EQ(pin.Contents(), c.After);
  }
}

// sysfs makes the pin's files when the pin is exported; a file that is not
// there must stay absent, whatever the mode, also in a folder that is missing.
TEST(PinFiles, AMissingFileIsNeverCreated) {
  const TempFile neighbour("");
  for (const std::string& path : {neighbour.Path + ".value", neighbour.Path + ".d/gpio186/value"}) {
    for (TPinOpenMode mode : {PinKeepContents, PinTruncate}) {
      SCOPED_TRACE(path + (mode == PinTruncate ? " truncated" : " kept"));
      errno = 0;
      EXPECT_EQ(PinOpen(path, mode), -1);
      EXPECT_EQ(PinError(), ENOENT);
      EXPECT_FALSE(std::filesystem::exists(path));
    }
  }
}

// Each failed call answers -1, and PinError gives the code that the
// engine's report words ("Access denied" for EISDIR, and so on).
TEST(PinFiles, FailuresAnswerMinusOneAndTheirCode) {
  EXPECT_EQ(PinOpen("/tmp", PinKeepContents), -1);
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

// ---- The platform layer: the clock ----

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
