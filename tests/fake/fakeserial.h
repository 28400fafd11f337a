// fakeserial: the machine below the protocol engine, faked for testing the
// engine without a device, without sysfs and without waiting.
//
// Links in place of what serial/ and platform/ build for the machine: the serial layer
// (serial/serialport.h, ttyport.cpp) and the platform layer beside it
// (platform/platform.h, posixplatform.cpp: the pin files and the clock). It
//   - owns the clock: fake time in microseconds. ClockTicks gives ticks at
//     100 a second, as times() does on Linux, ClockMicroseconds the time
//     itself; ClockSleep moves the clock on by its milliseconds; a
//     SerReadWait moves it to the arrival of the first byte it gets, or by
//     its whole wait when none comes; every read then moves it on by
//     ReadQuantumUs. So a 25 s time-out passes in microseconds of real time;
//   - records every call, of the serial layer, of the pin files and of the
//     clock's sleep, with its bytes, counts, result, the fake time and
//     failreport::LinesWritten at that moment (so a test can tell whether
//     the port was closed before a line was printed);
//   - plays back input: bytes that become readable at a given fake time,
//     queued by the test up front or by a responder (OnCall) in reply to
//     what the engine wrote;
//   - keeps a small tree of pin files (PinFiles): the files that exist, what
//     they hold, and the errors they answer with;
//   - makes any call fail or write short on request.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "serial/serialport.h"

namespace fakeserial {

enum class Op { Open, Close, Read, Write, SetParams, SetDTR, Delay, PinOpen, PinWrite, PinClose, SetRate };

const char* OpName(Op Kind);

struct Call {
  Op Kind;
  std::string Name;            // Open: the device name; PinOpen: the path
  TSerialHandle Handle = 0;    // Open, Delay, PinOpen: none; PinWrite, PinClose: the pin file; others: the port
  std::vector<uint8_t> Bytes;  // Write, PinWrite: the bytes handed over; Read: the bytes delivered
  // Read/Write/PinWrite: count asked; Delay: ms asked; SetDTR: 1 on, 0 off;
  // SetParams, SetRate: bits/s; PinOpen: the TPinOpenMode
  int32_t Count = 0;
  // Open, PinOpen: the handle or -1; Read, Write, PinWrite: the count or -1;
  // PinClose: 0 or -1
  int32_t Result = 0;
  int32_t Error = 0;           // pin files: the platform code of a failure (what PinError then answers)
  int32_t WaitMs = 0;          // Read: how long it would wait for input (0: SerRead, which never waits)
  int PinFilesOpen = 0;        // pin files open when the call was made (after it, for PinOpen and PinClose)
  int32_t ByteSize = 0;        // SetParams only
  int32_t Parity = 0;          // SetParams only
  int32_t StopBits = 0;        // SetParams only
  uint32_t Flags = 0;          // SetParams only
  uint64_t TimeUs = 0;         // fake time when the call was made
  uint64_t Lines = 0;          // failreport::LinesWritten when the call was made
};

// ---- What happened ----
extern std::vector<Call> Calls;

// ---- The clock ----
extern uint64_t NowUs;          // fake time, microseconds since Reset
extern uint32_t TickBase;       // GetTickCount() = TickBase + NowUs / 10000 (wraps at 2^32)
extern uint64_t ReadQuantumUs;  // fake time one SerRead takes (default 100 us)

// ---- The port ----
extern TSerialHandle NextHandle;  // handle a successful SerOpen returns (default 7)
extern std::string LastError;     // what SerLastError answers (default "No such file or directory")
// A call beyond this many raises std::runtime_error: a test whose engine
// never stops waiting fails instead of hanging (default 500,000).
extern size_t MaxCalls;

// ---- The pin files ----
// A file that exists, and how it answers. Contents starts as given; an
// open with PinTruncate empties it, and each write that succeeds appends.
struct PinFile {
  std::string Contents;
  int32_t OpenError = 0;   // not 0: every open fails with this code (until OpenErrorUntilUs)
  uint64_t OpenErrorUntilUs = 0;  // not 0: from this fake time on, opens succeed
  int32_t WriteError = 0;  // not 0: every write fails with this code (as sysfs refuses an export)
  int32_t CloseError = 0;  // not 0: every close fails with this code
};
// The files there are, by path. An open of any other path fails with
// ENOENT, and nothing is ever created.
extern std::map<std::string, PinFile> PinFiles;
// Handle the first successful PinOpen returns (default 100); each next one
// gets the next number.
extern TPinFile NextPinFile;

// Called after each call has been recorded, before its result goes back:
// the place for a responder that answers what the engine wrote.
extern std::function<void(const Call&)> OnCall;

// Back to the start: no calls, time 0, no input, no pin files, no faults,
// no responder.
void Reset();

// Bytes that become readable at fake time AtUs (at once by default).
void Deliver(const std::vector<uint8_t>& Bytes);
void DeliverAt(uint64_t AtUs, const std::vector<uint8_t>& Bytes);

// The Nth call (0-based, counted since Reset) of Kind returns Result instead
// of doing its work: Open -1, Read -1, Write -1 or a short count, SetParams
// -1; PinWrite a short count, or -1 (failing with EIO). Other pin-file
// calls: see PinFile.
void FailCall(Op Kind, int Nth, int32_t Result);

// ---- Views of the record ----
std::vector<Call> CallsOf(Op Kind);
// Every byte written, in order.
std::vector<uint8_t> Written();
// The sizes of the writes, in order.
std::vector<int32_t> WriteSizes();
// Index in Calls of the first call of Kind at or after From; -1 when none.
int FindCall(Op Kind, size_t From = 0);

}  // namespace fakeserial
