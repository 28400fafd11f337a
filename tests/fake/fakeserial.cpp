/*
 * Fakes the serial layer, the pin files and the clock over one set of shared state: the Incoming
 * byte queue, the open serial handles and pin files, the fault plan and the fake time NowUs. Each
 * fake call follows one pattern: Begin snapshots a Call, Faulted counts the call and looks for a
 * planned result, the call does its work against the shared state, and Finish appends the Call to
 * Calls and only then hands it to OnCall, so a responder sees each call before its caller gets the
 * result. Fake time moves only through reads and ClockSleep. Reset puts every piece of state back
 * to its default and must run between tests, since all of it is global.
 */
#include "tests/fake/fakeserial.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <set>
#include <stdexcept>

#include "failreport/failreport.h"

namespace fakeserial {

std::vector<Call> Calls;
uint64_t NowUs = 0;
uint32_t TickBase = 0;
uint64_t ReadQuantumUs = 100;
TSerialHandle NextHandle = 7;
std::string LastError = "No such file or directory";
size_t MaxCalls = 500000;
std::function<void(const Call&)> OnCall;
std::map<std::string, PinFile> PinFiles;
TPinFile NextPinFile = 100;

namespace {

struct Input {
  uint64_t AtUs;
  uint8_t Byte;
};
struct Fault {
  Op Kind;
  int Nth;
  int32_t Result;
};

std::deque<Input> Incoming;  // ordered by AtUs
std::vector<Fault> Faults;
// Only SerOpen adds a handle and only SerClose removes one; reads and writes on any other handle
// return -1.
std::set<TSerialHandle> OpenHandles;
std::map<TPinFile, std::string> OpenPinFiles;  // handle -> path
// Set by each pin-file failure and never cleared by a success, so PinError answers the most recent
// failure even after later calls succeed.
int32_t LastPinError = 0;
// One Seen slot per Op; this holds because SetRate is the last enumerator.
constexpr int OpKinds = static_cast<int>(Op::SetRate) + 1;
int Seen[OpKinds] = {};  // calls made so far, per Op

// Records the call and returns the fault result planned for it, if any.
bool Faulted(Op Kind, int32_t& Result) {
  // Every call of Kind is counted, faulted or not, so Nth is the call's index among all calls of
  // that kind since Reset.
  const int nth = Seen[static_cast<int>(Kind)]++;
  for (const Fault& f : Faults)
    if (f.Kind == Kind && f.Nth == nth) {
      Result = f.Result;
      return true;
    }
  return false;
}

Call Begin(Op Kind, TSerialHandle Handle) {
  Call c;
  c.Kind = Kind;
  c.Handle = Handle;
  c.TimeUs = NowUs;
  c.Lines = failreport::LinesWritten;
  // Taken before the call does its work; PinOpen and PinClose overwrite it with the count after.
  c.PinFilesOpen = static_cast<int>(OpenPinFiles.size());
  return c;
}

void Finish(const Call& c) {
  // A wait that never ends would otherwise hang the test run.
  if (Calls.size() >= MaxCalls) throw std::runtime_error("fakeserial: runaway, too many calls");
  // The call over the limit throws before it is recorded, so Calls never holds more than MaxCalls
  // entries.
  Calls.push_back(c);
  if (OnCall) {
    // A copy: the responder may record no calls, but it may deliver input.
    const Call copy = c;
    OnCall(copy);
  }
}

}  // namespace

// Answers "?" only for a value outside the enumeration.
const char* OpName(Op Kind) {
  switch (Kind) {
    case Op::Open: return "Open";
    case Op::Close: return "Close";
    case Op::Read: return "Read";
    case Op::Write: return "Write";
    case Op::SetParams: return "SetParams";
    case Op::SetDTR: return "SetDTR";
    case Op::SetRate: return "SetRate";
    case Op::Delay: return "Delay";
    case Op::PinOpen: return "PinOpen";
    case Op::PinWrite: return "PinWrite";
    case Op::PinClose: return "PinClose";
  }
  return "?";
}

// These defaults must match the initializers above, or a test's first run would see different
// state from its later ones.
void Reset() {
  Calls.clear();
  NowUs = 0;
  TickBase = 0;
  ReadQuantumUs = 100;
  NextHandle = 7;
  LastError = "No such file or directory";
  MaxCalls = 500000;
  OnCall = nullptr;
  Incoming.clear();
  Faults.clear();
  OpenHandles.clear();
  PinFiles.clear();
  NextPinFile = 100;
  OpenPinFiles.clear();
  LastPinError = 0;
  std::fill(std::begin(Seen), std::end(Seen), 0);
}

void Deliver(const std::vector<uint8_t>& Bytes) { DeliverAt(NowUs, Bytes); }

void DeliverAt(uint64_t AtUs, const std::vector<uint8_t>& Bytes) {
  // Keep the queue ordered by time; bytes of one delivery stay together.
  auto pos = std::upper_bound(Incoming.begin(), Incoming.end(), AtUs,
                              [](uint64_t t, const Input& in) { return t < in.AtUs; });
  std::vector<Input> add;
  for (uint8_t b : Bytes) add.push_back({AtUs, b});
  Incoming.insert(pos, add.begin(), add.end());
}

void FailCall(Op Kind, int Nth, int32_t Result) { Faults.push_back({Kind, Nth, Result}); }

std::vector<Call> CallsOf(Op Kind) {
  std::vector<Call> out;
  for (const Call& c : Calls)
    if (c.Kind == Kind) out.push_back(c);
  return out;
}

std::vector<uint8_t> Written() {
  std::vector<uint8_t> out;
  for (const Call& c : Calls)
    if (c.Kind == Op::Write) out.insert(out.end(), c.Bytes.begin(), c.Bytes.end());
  return out;
}

std::vector<int32_t> WriteSizes() {
  std::vector<int32_t> out;
  for (const Call& c : Calls)
    if (c.Kind == Op::Write) out.push_back(c.Count);
  return out;
}

int FindCall(Op Kind, size_t From) {
  for (size_t i = From; i < Calls.size(); ++i)
    if (Calls[i].Kind == Kind) return static_cast<int>(i);
  return -1;
}

}  // namespace fakeserial

// ---- The serial layer ----

using namespace fakeserial;

TSerialHandle SerOpen(const std::string& DeviceName) {
  Call c = Begin(Op::Open, -1);
  c.Name = DeviceName;
  int32_t result = 0;
  // A faulted open adds no handle; NextHandle never advances here, so every successful open
  // returns the same handle.
  if (!Faulted(Op::Open, result)) {
    result = NextHandle;
    OpenHandles.insert(result);
  }
  c.Result = result;
  Finish(c);
  return result;
}

std::string SerLastError() { return LastError; }

void SerClose(TSerialHandle Handle) {
  Call c = Begin(Op::Close, Handle);
  int32_t ignored = 0;
  // A faulted close leaves the handle open, so later reads and writes on it still work.
  if (!Faulted(Op::Close, ignored)) OpenHandles.erase(Handle);
  Finish(c);
}

namespace {

// One read, after a wait of up to WaitMs for input: the bytes due by then,
// up to Count. The clock moves to the first byte's arrival, or by the whole
// wait when none comes, and then on by ReadQuantumUs.
int32_t ReadAfterWait(TSerialHandle Handle, void* Buffer, int32_t Count, int32_t WaitMs) {
  Call c = Begin(Op::Read, Handle);
  c.Count = Count;
  c.WaitMs = WaitMs;
  int32_t result = 0;
  if (!Faulted(Op::Read, result)) {
    if (!OpenHandles.count(Handle)) {
      result = -1;  // like read(2) on a closed descriptor
    } else {
      if (WaitMs > 0) {
        const uint64_t limit = NowUs + static_cast<uint64_t>(WaitMs) * 1000;
        // Example: NowUs 1000, WaitMs 5, first byte due at 3000: the clock moves to 3000, not
        // 6000. A byte already due keeps NowUs where it is through the max; with nothing queued
        // the clock runs to the limit.
        const uint64_t next = Incoming.empty() ? limit : std::max(NowUs, Incoming.front().AtUs);
        NowUs = std::min(limit, next);
      }
      auto* out = static_cast<uint8_t*>(Buffer);
      // Bytes queued for a later time than NowUs stay queued, so a read with no wait gets only
      // what is already due.
      while (result < Count && !Incoming.empty() && Incoming.front().AtUs <= NowUs) {
        out[result] = Incoming.front().Byte;
        c.Bytes.push_back(Incoming.front().Byte);
        Incoming.pop_front();
        ++result;
      }
    }
  }
  c.Result = result;
  // Every read costs the quantum, faulted, failed or empty, so a polling loop with no wait still
  // moves fake time and ends its time-outs. From the example above the clock ends at 3100.
  NowUs += ReadQuantumUs;
  Finish(c);
  return result;
}

}  // namespace

int32_t SerRead(TSerialHandle Handle, void* Buffer, int32_t Count) { return ReadAfterWait(Handle, Buffer, Count, 0); }

int32_t SerReadWait(TSerialHandle Handle, void* Buffer, int32_t Count, int32_t TimeoutMs) {
  return ReadAfterWait(Handle, Buffer, Count, TimeoutMs);
}

int32_t SerWrite(TSerialHandle Handle, const void* Buffer, int32_t Count) {
  Call c = Begin(Op::Write, Handle);
  c.Count = Count;
  const auto* in = static_cast<const uint8_t*>(Buffer);
  // The bytes are recorded even when the write is faulted or the handle is closed.
  if (Count > 0) c.Bytes.assign(in, in + Count);
  int32_t result = Count;
  // A fault replaces the count, and then the handle is not checked.
  if (!Faulted(Op::Write, result) && !OpenHandles.count(Handle)) result = -1;
  c.Result = result;
  Finish(c);
  return result;
}

int32_t SerSetParams(TSerialHandle Handle, int32_t BitsPerSec, int32_t ByteSize, TParityType Parity,
                     int32_t StopBits, TSerialFlags Flags) {
  Call c = Begin(Op::SetParams, Handle);
  c.Count = BitsPerSec;
  c.ByteSize = ByteSize;
  c.Parity = Parity;
  c.StopBits = StopBits;
  c.Flags = Flags;
  int32_t result = 0;
  // Like the real layer: whatever had arrived before is thrown away.
  if (!Faulted(Op::SetParams, result))
    while (!Incoming.empty() && Incoming.front().AtUs <= NowUs) Incoming.pop_front();
  c.Result = result;
  Finish(c);
  return result;
}

int32_t SerSetRate(TSerialHandle Handle, int32_t BitsPerSec) {
  Call c = Begin(Op::SetRate, Handle);
  c.Count = BitsPerSec;
  int32_t result = 0;
  // A fault changes only the result; nothing in the queue or clock changes on a rate change.
  Faulted(Op::SetRate, result);
  c.Result = result;
  Finish(c);
  return result;
}

void SerSetDTR(TSerialHandle Handle, bool State) {
  Call c = Begin(Op::SetDTR, Handle);
  c.Count = State ? 1 : 0;
  int32_t ignored = 0;
  Faulted(Op::SetDTR, ignored);
  Finish(c);
}

// ---- The pin files ----

namespace {

// A failed pin-file call: its result is -1 and PinError answers Code.
void PinFailure(Call& C, int32_t Code) {
  C.Result = -1;
  C.Error = Code;
  LastPinError = Code;
}

}  // namespace

TPinFile PinOpen(const std::string& Path, TPinOpenMode Mode) {
  Call c = Begin(Op::PinOpen, -1);
  c.Name = Path;
  c.Count = Mode;
  const auto file = PinFiles.find(Path);
  if (file == PinFiles.end()) {
    PinFailure(c, ENOENT);
  } else if (file->second.OpenError != 0 &&
             (file->second.OpenErrorUntilUs == 0 || NowUs < file->second.OpenErrorUntilUs)) {
    PinFailure(c, file->second.OpenError);
  } else {
    // Emptied only on a successful open; a failing open leaves the contents as they were.
    if (Mode == PinTruncate) file->second.Contents.clear();
    c.Result = NextPinFile++;
    OpenPinFiles[c.Result] = Path;
    c.PinFilesOpen = static_cast<int>(OpenPinFiles.size());
  }
  Finish(c);
  return c.Result;
}

int32_t PinWrite(TPinFile File, std::string_view Bytes) {
  Call c = Begin(Op::PinWrite, File);
  c.Count = static_cast<int32_t>(Bytes.size());
  c.Bytes.assign(Bytes.begin(), Bytes.end());
  const auto open = OpenPinFiles.find(File);
  int32_t result = c.Count;
  // Counted before the handle is checked, so a write to a closed handle still uses up its Nth
  // number.
  const bool shortened = Faulted(Op::PinWrite, result);
  if (open == OpenPinFiles.end()) {
    // The checks run in this order: a bad handle, then the file's WriteError, then a planned -1,
    // so a planned fault only shows on an open file with no WriteError.
    PinFailure(c, EBADF);  // like write(2) on a handle that is not open, -1 included
  } else if (PinFile& file = PinFiles[open->second]; file.WriteError != 0) {
    PinFailure(c, file.WriteError);
  } else if (shortened && result < 0) {
    PinFailure(c, EIO);
  } else {
    // A short count keeps only the front: a planned 3 on "hello" appends "hel" and returns 3.
    file.Contents.append(Bytes.substr(0, std::min(static_cast<size_t>(result), Bytes.size())));
    c.Result = result;
  }
  Finish(c);
  return c.Result;
}

int32_t PinClose(TPinFile File) {
  Call c = Begin(Op::PinClose, File);
  const auto open = OpenPinFiles.find(File);
  if (open == OpenPinFiles.end()) {
    PinFailure(c, EBADF);
  } else {
    // Read before the erase, since the entry in OpenPinFiles names the path.
    const int32_t code = PinFiles[open->second].CloseError;
    OpenPinFiles.erase(open);  // closed even when the close reports a failure, as close(2) does
    c.PinFilesOpen = static_cast<int>(OpenPinFiles.size());
    if (code != 0) PinFailure(c, code);
  }
  Finish(c);
  return c.Result;
}

int32_t PinError() { return LastPinError; }

bool PinAccessDenied(int32_t Code) { return Code == EACCES || Code == EPERM; }

// ---- The clock ----

uint32_t ClockTicks() { return static_cast<uint32_t>(TickBase + static_cast<uint32_t>(NowUs / 10000)); }

uint64_t ClockMicroseconds() { return NowUs; }

void ClockSleep(uint32_t MS) {
  Call c = Begin(Op::Delay, -1);
  c.Count = static_cast<int32_t>(MS);
  int32_t ignored = 0;
  Faulted(Op::Delay, ignored);
  // Example: a 25 ms sleep adds 25000 to NowUs; the call's TimeUs is the time before the sleep.
  NowUs += static_cast<uint64_t>(MS) * 1000;
  Finish(c);
}
