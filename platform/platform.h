// platform: the rest of what the protocol engine needs from the machine,
// beside the serial port: the files of a sysfs GPIO pin, and the clock.
// (The listing of the machine's serial ports is in platform/portlist.h, the
// Windows build's UTF-8 and UTF-16 conversions in platform/winutf8.h.)
//
// Two variants sit side by side and offer the same names and types, like the
// serial layer's:
//   posixplatform.cpp  - open/write/close, errno, times() and nanosleep (Linux)
//   winplatform.cpp    - the C runtime's _wopen/_write/_close with UTF-16
//                        paths, the performance counter and Sleep (Windows)
// Tests link a fake in their place (tests/fake), which records every pin-file
// call and owns the clock, so that the engine's waits run in fake time.
//
// As in the serial layer, nothing here prints or raises: a pin-file call
// reports failure with -1, and PinError tells the platform's code for it.
// What a failure means (ignored for the export, fatal for the value file) is
// the engine's business. The reset sequence itself (which file gets which
// bytes, and the pauses between them) is the engine's too: this layer only
// carries single calls out.
//
// This header includes no platform header.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// ---- Pin files ----

// A pin file open for writing; -1 when opening failed.
using TPinFile = int32_t;

// Pin files are opened for writing only, and never created: sysfs provides
// each file itself (the pin's folder appears when the pin is exported), so a
// file that is not there means the pin is not there either, and creating it
// would only hide that. PinTruncate cuts the file to nothing first.
enum TPinOpenMode : int32_t { PinKeepContents = 0, PinTruncate = 1 };

// Opens Path, an existing file, for writing; -1 when it fails.
TPinFile PinOpen(const std::string& Path, TPinOpenMode Mode);
// Writes Bytes in one call; the count written, or -1. A handle of -1 (an
// open that failed) gives -1, like any invalid handle.
int32_t PinWrite(TPinFile File, std::string_view Bytes);
// Closes the file; 0, or -1 when the close fails (a write that sysfs
// refuses may only show here).
int32_t PinClose(TPinFile File);
// Whether Code (from PinError) means that access was refused: EACCES or
// EPERM on POSIX, ERROR_ACCESS_DENIED on Windows.
bool PinAccessDenied(int32_t Code);
// The platform's code for the pin-file call that failed last, in the form
// failreport::IOErrorMessage words: errno on POSIX, the Win32 error code on
// Windows. Call it right after the failed call, before any other.
int32_t PinError();

// ---- The clock ----

// Hundredths of a second since some fixed moment, as an unsigned 32-bit
// count that wraps; only differences of two readings mean anything. Both
// variants count the same unit, so that every wait for the chip lasts the
// same real time on both.
uint32_t ClockTicks();
// Microseconds since some fixed moment, 64 bits, never going back: for the
// waits that must be finer than a tick (when the line will have carried the
// bytes written so far).
uint64_t ClockMicroseconds();
// Pauses the calling thread for at least MS milliseconds.
void ClockSleep(uint32_t MS);
