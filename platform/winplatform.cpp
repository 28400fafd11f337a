// winplatform: the pin files and the clock on Windows.
//
// The pin files keep the paths of the Linux build ("/sys/class/gpio/..."),
// which here name folders below the root of the current drive; normally
// they do not exist, and the first reset of a run with -r fails (see the
// engine's reset). They go through the C runtime's low-level file calls, as
// on POSIX, with the path in UTF-16.
#include "platform/platform.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include "platform/wintickcount.h"
#include "platform/winutf8.h"

// _wopen: the C runtime's open() takes the path in the ANSI code page, which
// cannot spell every pin name a user may give; _wopen takes it as UTF-16
// (the UTF-8 setting widened). _O_WRONLY without _O_CREAT: a missing file
// fails instead of appearing; _O_BINARY: the bytes go out as given, line
// end included (the engine writes CR LF itself). On failure _wopen sets
// errno and _doserrno, as open() does.
TPinFile PinOpen(const std::string& Path, TPinOpenMode Mode) {
  const int truncate = Mode == PinTruncate ? _O_TRUNC : 0;
  return _wopen(winutf8::Widen(Path).c_str(), _O_WRONLY | _O_BINARY | truncate);
}

// _write, result unchanged; -1 on a handle of -1.
int32_t PinWrite(TPinFile File, std::string_view Bytes) {
  return _write(File, Bytes.data(), static_cast<unsigned>(Bytes.size()));
}

// _close, result unchanged.
int32_t PinClose(TPinFile File) { return _close(File); }

bool PinAccessDenied(int32_t Code) { return Code == ERROR_ACCESS_DENIED; }

// The Win32 error code of the failed call, which the C runtime keeps in
// _doserrno (errno holds only its coarse POSIX translation).
int32_t PinError() { return static_cast<int32_t>(_doserrno); }

namespace {

// QueryPerformanceFrequency: counts per second of the performance counter,
// fixed at boot. On Windows XP and later the call cannot fail.
int64_t CounterFrequency() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  return frequency.QuadPart;
}

}  // namespace

// Hundredths of a second of the performance counter
// (QueryPerformanceCounter), worked out by TicksOfCounter. The counter
// counts up from boot at a fixed rate, is 64 bits wide and does not follow
// the wall clock, so a wait is neither cut short nor stretched when the user
// or a daylight-saving change sets the clock. Its resolution is well below a
// tick, where GetTickCount64 moves in steps of the 15.6 ms timer interrupt.
// The engine uses only differences of the low 32 bits, which stay right
// across their wrap after 497 days.
uint32_t ClockTicks() {
  static const int64_t frequency = CounterFrequency();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return TicksOfCounter(now.QuadPart, frequency);
}

// The performance counter in microseconds (MicrosecondsOfCounter).
uint64_t ClockMicroseconds() {
  static const int64_t frequency = CounterFrequency();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return MicrosecondsOfCounter(now.QuadPart, frequency);
}

// Sleep: the thread gives up the processor for at least MS milliseconds.
void ClockSleep(uint32_t MS) { Sleep(MS); }
