// posixplatform: the pin files and the clock on POSIX systems (Linux).
//
// Each routine is one system call, or a loop of one; the results go back as
// the calls gave them.
#include "platform/platform.h"

#include <fcntl.h>
#include <sys/times.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

// open(2) with O_WRONLY and without O_CREAT: a missing file fails with
// ENOENT instead of appearing. O_TRUNC for PinTruncate. O_CLOEXEC keeps the
// descriptor out of any program started later.
TPinFile PinOpen(const std::string& Path, TPinOpenMode Mode) {
  const int truncate = Mode == PinTruncate ? O_TRUNC : 0;
  return open(Path.c_str(), O_WRONLY | O_CLOEXEC | truncate);
}

// write(2), result unchanged: on a sysfs file the whole text goes in one
// call, and the kernel answers the export of a pin it refuses (already
// exported: EBUSY, no such pin: EINVAL) with -1 right here. write(-1) fails
// with EBADF.
int32_t PinWrite(TPinFile File, std::string_view Bytes) {
  return static_cast<int32_t>(write(File, Bytes.data(), Bytes.size()));
}

// close(2), result unchanged.
int32_t PinClose(TPinFile File) { return close(File); }

bool PinAccessDenied(int32_t Code) { return Code == EACCES || Code == EPERM; }

// errno, as the failed call left it.
int32_t PinError() { return errno; }

// times(2) returns clock ticks since an arbitrary point (sysconf(_SC_CLK_TCK)
// a second: 100 on Linux, the unit the engine counts in); the process times
// it also fills in are not used. The count is a clock_t; its low 32 bits
// wrap, and the engine uses only differences.
uint32_t ClockTicks() {
  tms unused;
  return static_cast<uint32_t>(times(&unused));
}

// clock_gettime(CLOCK_MONOTONIC): it does not follow changes of the wall
// clock.
uint64_t ClockMicroseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<uint64_t>(now.tv_sec) * 1000000u + static_cast<uint64_t>(now.tv_nsec) / 1000u;
}

// nanosleep(2), resumed after a signal with the time still to go until the
// whole pause has passed.
void ClockSleep(uint32_t MS) {
  timespec remaining{static_cast<time_t>(MS / 1000), static_cast<long>(MS % 1000) * 1000000L};
  while (nanosleep(&remaining, &remaining) == -1 && errno == EINTR) {
  }
}
