// The Windows build's tick count, worked out from a reading of the
// performance counter without any Win32 header, so that the arithmetic can
// be tested on any host. winplatform.cpp feeds it QueryPerformanceCounter
// and QueryPerformanceFrequency.
//
// A tick is a hundredth of a second, the unit of times() on Linux: the
// engine's time-outs (100 ticks for a handshake bit, 50 for a version bit,
// 2,500 for the RAM checksum and EEPROM verify, 5,000 for EEPROM
// programming) then last the same real time on both builds, 1 s, 0.5 s,
// 25 s and 50 s. The chip needs up to about 7 s to program its EEPROM, so a
// shorter wait would give up on a chip that is still working.
#pragma once

#include <cstdint>

constexpr int64_t WinTicksPerSecond = 100;

// The tick count at a counter reading of Count, for a counter that runs at
// Frequency counts a second (Count >= 0, Frequency > 0): whole hundredths
// of a second since the counter started, rounded down, and of those the
// low 32 bits.
//
// Rounded down from the exact value, the count never goes back while the
// counter goes on, and every tick lasts the same real time. Whole seconds
// and the rest are taken apart first: Count * 100 alone would overflow
// 64 bits after some 29 years of uptime at 10 MHz, and much sooner on a
// counter that runs at the processor's clock. The count wraps every 2^32
// ticks (about 497 days); the engine uses only differences of two readings
// in unsigned 32-bit arithmetic, which stay right across the wrap.
constexpr uint32_t TicksOfCounter(int64_t Count, int64_t Frequency) {
  const int64_t seconds = Count / Frequency;
  const int64_t rest = Count % Frequency;
  return static_cast<uint32_t>(seconds * WinTicksPerSecond + rest * WinTicksPerSecond / Frequency);
}

// Microseconds since the counter started at a reading of Count, for a
// counter that runs at Frequency counts a second, rounded down; taken apart
// like TicksOfCounter so that nothing overflows.
constexpr uint64_t MicrosecondsOfCounter(int64_t Count, int64_t Frequency) {
  const int64_t seconds = Count / Frequency;
  const int64_t rest = Count % Frequency;
  return static_cast<uint64_t>(seconds * 1000000 + rest * 1000000 / Frequency);
}
