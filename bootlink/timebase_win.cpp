// The engine's time base on Windows: ticks of a hundredth of a second, as
// times() counts them on Linux, so that every wait for the chip lasts the
// same real time on both builds.
#include <windows.h>

#include "bootlink/bootlink.h"
#include "bootlink/wintickcount.h"
#include "failreport/failreport.h"

namespace bootlink {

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
uint32_t GetTickCount() {
  static const int64_t frequency = CounterFrequency();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return TicksOfCounter(now.QuadPart, frequency);
}

// Sleep for MS modulo 65,536 milliseconds, after every pending output line
// has been written, so that the user sees them before the program waits.
void DelayMilliseconds(uint32_t MS) {
  failreport::FlushOutput();
  Sleep(MS & 0xFFFF);
}

}  // namespace bootlink
