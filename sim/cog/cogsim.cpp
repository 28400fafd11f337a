// The chip's cogs and hub. See cogsim.h for the timing model.
//
// The emulator is a discrete-event simulation. Every cog has one next event
// (the next instruction, the next long of a load, the next bytecode, the end
// of a wait, or a change of its pins on its way to the other cogs) and the
// cog whose event comes first runs it. An event is placed at the clock of the
// one thing in it that another cog could see or change:
//   - a hub instruction at its hub clock (each cog has its own clock in the
//     16-clock rotation, so two hub accesses never share a clock);
//   - any other instruction at s+1, where it samples INA;
//   - a result written to OUTA or DIRA becomes a separate event at the clock
//     the next instruction starts, and at equal clocks such pin changes come
//     before every sample (phase 0 before phase 1 in the key);
//   - a wait on pins ends at a clock computed from pin 31's changes and the
//     levels the cogs drive, computed again whenever a cog changes its pins.
// Between two events of other cogs one cog runs alone, instruction after
// instruction, without going back to the scheduler.
#include "cogsim.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <string>
#include <utility>

namespace cogsim {

namespace {

std::array<std::uint8_t, HubRamBytes> g_hub{};
std::array<Cog, CogCount> g_cogs{};
double g_rcMhz = 12.0;
std::uint64_t g_now = 0;          // every event at or before it has run
std::uint8_t g_clockRegister = 0;
std::uint8_t g_launchClockMode = 0;
std::vector<Record> g_records;

// Pin 31: its changes in clock order. g_input[g_inputAt] is the one in force
// at g_now. The first entry is the idle level from clock 0.
std::vector<PinChange> g_input;
std::size_t g_inputAt = 0;
std::uint64_t g_known = 0;        // the input's level is known at every clock up to here

// The pins as the cogs drive them.
std::uint32_t g_driven = 0;       // OR over cogs of OUTA & DIRA
std::uint32_t g_dirs = 0;         // OR over cogs of DIRA
bool g_txLevel = true;
std::vector<PinChange> g_tx;

// Set when an event changed the schedule of a cog other than its own.
bool g_othersChanged = false;
// Set when the instruction just run was a jump to itself: the cog does nothing
// else until another cog acts, and may skip ahead.
bool g_selfLoop = false;

// Clocks beyond this are not scheduled: the key keeps 4 bits for phase and id.
constexpr std::uint64_t MaxClock = std::uint64_t{1} << 59;

constexpr std::uint64_t KeyOf(std::uint64_t clock, unsigned phase, int id) {
  return clock >= MaxClock ? Never
                           : (clock << 4) | (std::uint64_t{phase} << 3) | static_cast<std::uint64_t>(id);
}
constexpr std::uint64_t ClockOfKey(std::uint64_t key) { return key == Never ? Never : key >> 4; }

int IdOf(const Cog& c) { return static_cast<int>(&c - g_cogs.data()); }

void Rekey(Cog& c) {
  if (c.PinsPending)
    c.Key = KeyOf(c.PinsAt, 0, IdOf(c));
  else if (c.Mode == CogMode::Stopped || c.EventAt == Never)
    c.Key = Never;
  else
    c.Key = KeyOf(c.EventAt, 1, IdOf(c));
}

// The first clock at or after `from` at which cog `id` has the hub.
std::uint64_t HubClock(std::uint64_t from, int id) {
  const std::uint64_t slot = 2u * static_cast<unsigned>(id);
  return from + ((slot - from) & (HubCycle - 1));
}

std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "$%0*X", digits, static_cast<unsigned>(value));
  return text;
}

// Who made a cog start: a cog running PASM or Spin, the boot ROM, or the caller.
constexpr int ByRom = -1;
constexpr int ByCaller = -2;
std::string Who(int by, bool spin) {
  if (by == ByRom) return "the boot ROM";
  if (by == ByCaller) return "the caller";
  return "cog " + std::to_string(by) + (spin ? " (Spin)" : "");
}

void Note(RecordKind kind, int cog, int by, std::uint16_t address, std::uint16_t par, std::uint32_t value,
          std::string text) {
  g_records.push_back(Record{g_now, kind, cog, by, address, par, value, std::move(text), {}});
}

// ---- Pins --------------------------------------------------------------------

// The change of pin 31 in force at clock t (t at or after g_now, or at most a
// few changes before).
std::size_t InputIndex(std::uint64_t t) {
  std::size_t i = g_inputAt;
  while (i > 0 && g_input[i].Clock > t) --i;
  while (i + 1 < g_input.size() && g_input[i + 1].Clock <= t) ++i;
  return i;
}

bool InputAt(std::uint64_t t) { return g_input[InputIndex(t)].Level; }

// Moves g_now on to `clock` and the input's cursor with it.
void AdvanceTo(std::uint64_t clock) {
  g_now = clock;
  while (g_inputAt + 1 < g_input.size() && g_input[g_inputAt + 1].Clock <= clock) ++g_inputAt;
  // Keep the list short: a few changes behind the cursor are kept for
  // samples a hub instruction takes before its own clock.
  if (g_inputAt > 4096) {
    const std::size_t drop = g_inputAt - 64;
    g_input.erase(g_input.begin(), g_input.begin() + static_cast<std::ptrdiff_t>(drop));
    g_inputAt -= drop;
  }
}

std::uint32_t InaWith(bool rxLevel) {
  const std::uint32_t undriven = (1u << TxPin) | (rxLevel ? 1u << RxPin : 0u);
  return g_driven | (undriven & ~g_dirs);
}

std::uint32_t InaAt(std::uint64_t t) {
  return InaWith((g_dirs >> RxPin & 1u) ? false : InputAt(t));
}

// ---- Waits on pins -----------------------------------------------------------

bool WaitMet(const Cog& c, std::uint32_t ina) { return ((ina & c.WaitMask) == c.WaitValue) != c.WaitForChange; }

// Finds the first clock from c.WaitFrom at which the wait's compare succeeds,
// as far as pin 31 is known, with the cogs' pins as they are now. Sets
// c.EventAt to it, or to Never: then only more input (a wait that follows pin
// 31) or another cog's pins can end it.
void FindWaitEnd(Cog& c) {
  std::uint64_t t = std::max(c.WaitFrom, g_now);
  const bool followsInput = (c.WaitMask >> RxPin & 1u) && !(g_dirs >> RxPin & 1u);
  if (!followsInput) {
    c.WaitFrom = t;
    c.EventAt = WaitMet(c, InaWith(false)) ? t : Never;
    return;
  }
  std::size_t i = InputIndex(t);
  for (;;) {
    if (t > g_known) {
      c.WaitFrom = t;
      c.EventAt = Never;
      return;
    }
    if (WaitMet(c, InaWith(g_input[i].Level))) {
      c.WaitFrom = t;
      c.EventAt = t;
      return;
    }
    if (i + 1 >= g_input.size()) {
      c.WaitFrom = g_known + 1;
      c.EventAt = Never;
      return;
    }
    ++i;
    t = g_input[i].Clock;
  }
}

// The pins a cog drives change now: the levels seen by every cog, pin 30's
// record, and the waits that the change may end or prolong.
void CommitPins(Cog& c) {
  c.PinsPending = false;
  c.PinOut = c.PendingOut;
  c.PinDir = c.PendingDir;
  std::uint32_t driven = 0, dirs = 0;
  for (const Cog& k : g_cogs) {
    driven |= k.PinOut & k.PinDir;
    dirs |= k.PinDir;
  }
  if (driven == g_driven && dirs == g_dirs) return;
  g_driven = driven;
  g_dirs = dirs;
  const bool tx = (dirs >> TxPin & 1u) ? (driven >> TxPin & 1u) != 0 : true;
  if (tx != g_txLevel) {
    g_txLevel = tx;
    if (!g_tx.empty() && g_tx.back().Clock == g_now)
      g_tx.pop_back();  // two changes at one clock: the first never showed
    else
      g_tx.push_back({g_now, tx});
  }
  for (Cog& k : g_cogs) {
    if (k.Mode != CogMode::Waiting) continue;
    k.WaitFrom = std::max(k.WaitFirst, g_now);  // what it compared before now still holds
    FindWaitEnd(k);
    Rekey(k);
    g_othersChanged = true;
  }
}

// A cog's pins as its own registers say, on their way to the other cogs at `at`.
void PinsFollowRegisters(Cog& c, std::uint64_t at) {
  const std::uint32_t out = c.Ram[RegOuta], dir = c.Ram[RegDira];
  if (!c.PinsPending && out == c.PinOut && dir == c.PinDir) return;
  c.PinsPending = true;
  c.PinsAt = at;
  c.PendingOut = out;
  c.PendingDir = dir;
}

// ---- Starting and stopping cogs ----------------------------------------------

void ReleasePins(Cog& c) {
  c.Ram[RegOuta] = 0;
  c.Ram[RegDira] = 0;
  c.PinsPending = false;
  PinsFollowRegisters(c, g_now + 1);
}

void StopCog(Cog& c, int by, const std::string& how) {
  if (c.Mode == CogMode::Stopped) return;
  c.Mode = CogMode::Stopped;
  c.EventAt = Never;
  ReleasePins(c);
  Rekey(c);
  g_othersChanged = true;
  Note(RecordKind::CogStop, IdOf(c), by, c.Code, c.Par, 0, "cog " + std::to_string(IdOf(c)) + " stopped " + how);
}

void Fail(Cog& c, std::uint16_t address, std::uint32_t value, const std::string& what) {
  Note(RecordKind::Error, IdOf(c), -1, address, c.Par, value, "cog " + std::to_string(IdOf(c)) + ": " + what);
  StopCog(c, -1, "by the error");
}

// The lowest free cog, or -1.
int FreeCog() {
  for (int id = 0; id < CogCount; ++id)
    if (g_cogs[id].Mode == CogMode::Stopped) return id;
  return -1;
}

// Cog `c` starts loading from `code` now, at the starter's hub clock.
void StartLoad(Cog& c, std::uint16_t code, std::uint16_t par, int by, bool bySpin) {
  const int id = IdOf(c);
  const bool restart = c.Mode != CogMode::Stopped;
  code &= 0xFFFC;
  par &= 0xFFFC;
  c.Mode = CogMode::Loading;
  c.Code = code;
  c.Par = par;
  c.Interpreter = code == InterpreterAddress;
  c.Loaded = 0;
  c.Pc = 0;
  c.C = c.Z = false;
  c.Instructions = 0;
  std::fill(c.Ram.begin() + LoadedLongs, c.Ram.end(), 0u);
  ReleasePins(c);
  c.EventAt = HubClock(g_now + 1, id);
  if (c.Interpreter) {  // nothing of the ROM's to copy: only its time
    c.Loaded = LoadedLongs;
    c.EventAt += LoadClocks;
  }
  Rekey(c);
  g_othersChanged = true;
  Note(RecordKind::CogStart, id, by < 0 ? -1 : by, code, par, 0,
       "cog " + std::to_string(id) + (restart ? " restarted" : " started") + ": code " + Hex(code, 4) +
           (c.Interpreter ? " (Spin interpreter)" : "") + ", PAR " + Hex(par, 4) + ", by " + Who(by, bySpin));
  if (code >= 0x8000 && !c.Interpreter)
    Fail(c, code, 0, "started at " + Hex(code, 4) + " in ROM, whose code is not emulated");
}

// A coginit by a cog (or the caller, by -1): `id` 0..7, or any free cog.
// Returns the cog started, -1 when none was free.
int Coginit(unsigned id, std::uint16_t code, std::uint16_t par, int by, bool bySpin) {
  const int target = id < CogCount ? static_cast<int>(id) : FreeCog();
  if (target < 0) return -1;
  StartLoad(g_cogs[target], code, par, by, bySpin);
  return target;
}

// ---- The Spin stand-in ---------------------------------------------------------

void Push(Cog& c, std::uint32_t value) {
  WriteLong(c.Dcurr, value);
  c.Dcurr = static_cast<std::uint16_t>(c.Dcurr + 4);
}

std::uint32_t Pop(Cog& c) {
  c.Dcurr = static_cast<std::uint16_t>(c.Dcurr - 4);
  return ReadLong(c.Dcurr);
}

void SpinStart(Cog& c) {
  c.Mode = CogMode::Spin;
  c.Pbase = ReadWord(static_cast<std::uint16_t>(c.Par + 2));
  c.Vbase = ReadWord(static_cast<std::uint16_t>(c.Par + 4));
  c.Dbase = ReadWord(static_cast<std::uint16_t>(c.Par + 6));
  c.Pcurr = ReadWord(static_cast<std::uint16_t>(c.Par + 8));
  c.Dcurr = ReadWord(static_cast<std::uint16_t>(c.Par + 10));
  c.EventAt = g_now + InterpreterStartClocks;
}

void Bytecode(Cog& c) {
  const std::uint16_t at = c.Pcurr;
  const std::uint8_t code = ReadByte(at);
  auto operand = [&](int i) { return ReadByte(static_cast<std::uint16_t>(at + i)); };
  int length = 1;
  switch (code) {
    case 0x34: Push(c, 0xFFFFFFFFu); break;
    case 0x35: Push(c, 0); break;
    case 0x36: Push(c, 1); break;
    case 0x38:
      Push(c, operand(1));
      length = 2;
      break;
    case 0x39:
      Push(c, static_cast<std::uint32_t>(operand(1)) << 8 | operand(2));
      length = 3;
      break;
    case 0x2C: {
      const std::uint32_t par = Pop(c) & 0xFFFC;
      const std::uint32_t address = Pop(c) & 0xFFFC;
      const std::uint32_t id = Pop(c);
      c.Pcurr = static_cast<std::uint16_t>(at + 1);
      c.EventAt = g_now + BytecodeClocks;
      // No result: nothing started when no cog was free. When it restarts
      // its own cog, the new load has replaced everything set above.
      Coginit(id < CogCount ? id : CogCount, static_cast<std::uint16_t>(address), static_cast<std::uint16_t>(par),
              IdOf(c), true);
      return;
    }
    case 0x32:
      if (ReadLong(static_cast<std::uint16_t>(c.Dbase - 8)) == ReturnFrameMarker &&
          ReadLong(static_cast<std::uint16_t>(c.Dbase - 4)) == ReturnFrameMarker) {
        StopCog(c, -1, "by the return from its first Spin method");
      } else {
        Fail(c, at, code, "Spin return into a calling method at " + Hex(at, 4) + " not emulated");
      }
      return;
    default:
      Fail(c, at, code, "Spin bytecode " + Hex(code, 2) + " at " + Hex(at, 4) + " not emulated");
      return;
  }
  c.Pcurr = static_cast<std::uint16_t>(at + length);
  c.EventAt = g_now + BytecodeClocks;
}

// ---- PASM ----------------------------------------------------------------------

bool ConditionMet(const Cog& c, std::uint32_t word) {
  const unsigned flags = (c.C ? 2u : 0u) | (c.Z ? 1u : 0u);
  return (word >> (18 + flags)) & 1u;
}

// Places the event of the instruction in c.Word, which starts at c.Start.
void Schedule(Cog& c) {
  const std::uint32_t word = c.Word;
  if (ConditionMet(c, word) && (word >> 26) <= 3)
    c.EventAt = HubClock(c.Start + 4, IdOf(c));
  else
    c.EventAt = c.Start + 1;
}

std::uint32_t SourceValue(const Cog& c, unsigned s, std::uint64_t start) {
  switch (s) {
    case RegPar: return c.Par;
    case RegCnt: return static_cast<std::uint32_t>(start + 2);
    case RegIna: return InaAt(start + 1);
    default: return c.Ram[s];
  }
}

bool Parity(std::uint32_t v) { return (std::popcount(v) & 1) != 0; }

// Writes an instruction's result, which takes effect at `end`.
void WriteResult(Cog& c, unsigned d, std::uint32_t value, std::uint64_t end) {
  c.Ram[d] = value;
  if (d == RegOuta || d == RegDira) PinsFollowRegisters(c, end);
}

// Runs the instruction in c.Word, at its event.
void Execute(Cog& c) {
  const std::uint32_t w = c.Word;
  const std::uint64_t s = c.Start;
  const std::uint16_t pc = c.Pc;
  std::uint16_t next = static_cast<std::uint16_t>((pc + 1) & 0x1FF);
  ++c.Instructions;
  if (!ConditionMet(c, w)) {
    c.Pc = next;
    c.Start = s + 4;
    c.Word = c.Ram[next];
    Schedule(c);
    return;
  }
  const unsigned op = w >> 26;
  const bool writeZ = (w >> 25) & 1u, writeC = (w >> 24) & 1u, writeR = (w >> 23) & 1u;
  const unsigned d = (w >> 9) & 0x1FF, sField = w & 0x1FF;
  const std::uint32_t sv = ((w >> 22) & 1u) ? sField : SourceValue(c, sField, s);
  const std::uint32_t dv = c.Ram[d];
  const unsigned n = sv & 31;
  std::uint32_t r = dv;
  bool cf = c.C;
  bool zf = false;
  bool zFromResult = true;
  bool selfJump = false;
  std::uint64_t end = s + 4;
  switch (op) {
    case 0x00:  // rdbyte / wrbyte
    case 0x01:  // rdword / wrword
    case 0x02: {  // rdlong / wrlong
      const auto address = static_cast<std::uint16_t>(sv);
      if (writeR) {
        r = op == 0 ? ReadByte(address) : op == 1 ? ReadWord(address) : ReadLong(address);
      } else if (op == 0) {
        WriteByte(address, static_cast<std::uint8_t>(dv));
      } else if (op == 1) {
        WriteWord(address, static_cast<std::uint16_t>(dv));
      } else {
        WriteLong(address, dv);
      }
      end = g_now + 4;
      break;
    }
    case 0x03: {  // hub operations
      end = g_now + 4;
      switch (sv & 7) {
        case 0:
          g_clockRegister = static_cast<std::uint8_t>(dv);
          Note(RecordKind::ClockSet, IdOf(c), IdOf(c), pc, 0, g_clockRegister,
               "clock register := " + Hex(g_clockRegister, 2) + " by cog " + std::to_string(IdOf(c)));
          break;
        case 1: r = static_cast<std::uint32_t>(IdOf(c)); break;
        case 2: {
          const auto par = static_cast<std::uint16_t>((dv >> 18) << 2);
          const auto code = static_cast<std::uint16_t>(((dv >> 4) & 0x3FFF) << 2);
          const int started = Coginit((dv & 8) ? CogCount : (dv & 7), code, par, IdOf(c), false);
          if (started == 0 && code == InterpreterAddress) {
            Note(RecordKind::ProgramStarted, 0, IdOf(c), code, par, 0,
                 "program started: cog " + std::to_string(IdOf(c)) +
                     " handed cog 0 to the Spin interpreter, PAR " + Hex(par, 4));
            g_records.back().Ram.assign(g_hub.begin(), g_hub.begin() + HubRamBytes);
          }
          if (started == IdOf(c)) return;  // it restarted itself
          cf = started < 0;
          r = started < 0 ? 7u : static_cast<std::uint32_t>(started);
          break;
        }
        case 3: {
          Cog& target = g_cogs[dv & 7];
          StopCog(target, IdOf(c), "by cog " + std::to_string(IdOf(c)));
          if (&target == &c) return;
          r = dv & 7;
          break;
        }
        default:
          Fail(c, pc, w, "instruction " + Hex(w, 8) + " at " + Hex(pc, 3) + " not emulated (hub operation " +
                             std::to_string(sv & 7) + ")");
          return;
      }
      break;
    }
    case 0x08: cf = dv & 1u; r = std::rotr(dv, static_cast<int>(n)); break;           // ror
    case 0x09: cf = dv >> 31; r = std::rotl(dv, static_cast<int>(n)); break;          // rol
    case 0x0A: cf = dv & 1u; r = dv >> n; break;                                      // shr
    case 0x0B: cf = dv >> 31; r = dv << n; break;                                     // shl
    case 0x0C:                                                                        // rcr
      cf = dv & 1u;
      r = n == 0 ? dv : (dv >> n) | (c.C ? ~0u << (32 - n) : 0u);
      break;
    case 0x0D:                                                                        // rcl
      cf = dv >> 31;
      r = n == 0 ? dv : (dv << n) | (c.C ? (1u << n) - 1u : 0u);
      break;
    case 0x0E:                                                                        // sar
      cf = dv & 1u;
      r = static_cast<std::uint32_t>(static_cast<std::int32_t>(dv) >> n);
      break;
    case 0x12: cf = dv < sv; r = std::max(dv, sv); break;                             // min
    case 0x13: cf = dv < sv; r = std::min(dv, sv); break;                             // max
    case 0x14: r = (dv & ~0x1FFu) | (sv & 0x1FFu); break;                             // movs
    case 0x15: r = (dv & ~(0x1FFu << 9)) | ((sv & 0x1FFu) << 9); break;               // movd
    case 0x16: r = (dv & ~(0x1FFu << 23)) | ((sv & 0x1FFu) << 23); break;             // movi
    case 0x17:                                                                        // jmpret / jmp
      r = (dv & ~0x1FFu) | next;
      next = static_cast<std::uint16_t>(sv & 0x1FF);
      selfJump = next == pc && !writeR;
      break;
    case 0x18: r = dv & sv; cf = Parity(r); break;                                    // and / test
    case 0x19: r = dv & ~sv; cf = Parity(r); break;                                   // andn / testn
    case 0x1A: r = dv | sv; cf = Parity(r); break;                                    // or
    case 0x1B: r = dv ^ sv; cf = Parity(r); break;                                    // xor
    case 0x1C: r = (dv & ~sv) | (c.C ? sv : 0u); cf = Parity(r); break;               // muxc
    case 0x1D: r = (dv & ~sv) | (c.C ? 0u : sv); cf = Parity(r); break;               // muxnc
    case 0x1E: r = (dv & ~sv) | (c.Z ? sv : 0u); cf = Parity(r); break;               // muxz
    case 0x1F: r = (dv & ~sv) | (c.Z ? 0u : sv); cf = Parity(r); break;               // muxnz
    case 0x20: r = dv + sv; cf = r < dv; break;                                       // add
    case 0x21: r = dv - sv; cf = dv < sv; break;                                      // sub / cmp
    case 0x28: r = sv; cf = sv >> 31; break;                                          // mov
    case 0x29: r = 0u - sv; cf = sv >> 31; break;                                     // neg
    case 0x32: {                                                                      // addx
      const std::uint64_t sum = std::uint64_t{dv} + sv + (c.C ? 1u : 0u);
      r = static_cast<std::uint32_t>(sum);
      cf = (sum >> 32) != 0;
      zf = c.Z && r == 0;
      zFromResult = false;
      break;
    }
    case 0x33: {                                                                      // subx / cmpx
      const std::uint64_t take = std::uint64_t{sv} + (c.C ? 1u : 0u);
      r = static_cast<std::uint32_t>(dv - take);
      cf = dv < take;
      zf = c.Z && r == 0;
      zFromResult = false;
      break;
    }
    case 0x38:                                                                        // cmpsub
      cf = dv >= sv;
      r = cf ? dv - sv : dv;
      break;
    case 0x39:                                                                        // djnz
      r = dv - 1;
      cf = dv == 0;
      if (r != 0)
        next = static_cast<std::uint16_t>(sv & 0x1FF);
      else
        end = s + 8;  // the target was fetched for nothing
      break;
    case 0x3A:                                                                        // tjnz
    case 0x3B: {                                                                      // tjz
      cf = false;
      if ((dv != 0) == (op == 0x3A))
        next = static_cast<std::uint16_t>(sv & 0x1FF);
      else
        end = s + 8;
      break;
    }
    case 0x3C:                                                                        // waitpeq
    case 0x3D:                                                                        // waitpne
      c.WaitMask = sv;
      c.WaitValue = dv;
      c.WaitForChange = op == 0x3D;
      c.WaitFirst = c.WaitFrom = s + 3;
      c.Mode = CogMode::Waiting;
      FindWaitEnd(c);
      return;
    case 0x3E: {                                                                      // waitcnt
      const std::uint64_t first = s + 3;
      end = first + static_cast<std::uint32_t>(dv - static_cast<std::uint32_t>(first)) + 3;
      r = dv + sv;
      cf = r < dv;
      break;
    }
    default:
      Fail(c, pc, w, "instruction " + Hex(w, 8) + " at " + Hex(pc, 3) + " not emulated");
      return;
  }
  if (zFromResult) zf = r == 0;
  c.Word = c.Ram[next];  // fetched before the result is written
  if (writeR) WriteResult(c, d, r, end);
  if (writeZ) c.Z = zf;
  if (writeC) c.C = cf;
  c.Pc = next;
  c.Start = end;
  Schedule(c);
  // A jump to itself that will run again as it ran now (same word, condition
  // still met with the flags it set) repeats until another cog acts.
  g_selfLoop = selfJump && c.Word == w && ConditionMet(c, w);
}

// The compare at c.EventAt succeeded: the next instruction starts 3 clocks on.
void EndWait(Cog& c) {
  c.Mode = CogMode::Running;
  c.Pc = static_cast<std::uint16_t>((c.Pc + 1) & 0x1FF);
  c.Word = c.Ram[c.Pc];
  c.Start = c.EventAt + 3;
  Schedule(c);
}

void LoadStep(Cog& c) {
  if (c.Loaded < LoadedLongs) {
    c.Ram[c.Loaded] = ReadLong(static_cast<std::uint16_t>(c.Code + 4 * c.Loaded));
    ++c.Loaded;
    c.EventAt += c.Loaded < LoadedLongs ? HubCycle : LoadClocks - (LoadedLongs - 1) * HubCycle;
    return;
  }
  if (c.Interpreter) {
    SpinStart(c);
    return;
  }
  c.Mode = CogMode::Running;
  c.Pc = 0;
  c.Word = c.Ram[0];
  c.Start = c.EventAt;
  Schedule(c);
}

void LaunchDue(Cog& c) {
  g_clockRegister = g_launchClockMode;
  Note(RecordKind::ClockSet, 0, -1, 0, 0, g_clockRegister,
       "clock register := " + Hex(g_clockRegister, 2) + " by the boot ROM");
  StartLoad(c, InterpreterAddress, LaunchPar, ByRom, false);  // cog 0 ran the boot ROM: a restart
}

// Runs the next event of cog c.
void Step(Cog& c) {
  if (c.PinsPending) {
    AdvanceTo(c.PinsAt);
    CommitPins(c);
    Rekey(c);
    return;
  }
  AdvanceTo(c.EventAt);
  switch (c.Mode) {
    case CogMode::Running: Execute(c); break;
    case CogMode::Waiting: EndWait(c); break;
    case CogMode::Loading: LoadStep(c); break;
    case CogMode::Spin: Bytecode(c); break;
    case CogMode::Launching: LaunchDue(c); break;
    case CogMode::Stopped: break;
  }
  Rekey(c);
}

}  // namespace

bool Reset(double rcMhz) {
  if (!(rcMhz >= 8.0 && rcMhz <= 20.0)) return false;
  g_rcMhz = rcMhz;
  g_hub.fill(0);
  for (Cog& c : g_cogs) c = Cog{};
  g_now = 0;
  g_clockRegister = 0;
  g_launchClockMode = 0;
  g_records.clear();
  g_input.assign(1, PinChange{0, true});
  g_inputAt = 0;
  g_known = 0;
  g_driven = g_dirs = 0;
  g_txLevel = true;
  g_tx.clear();
  return true;
}

double RcMhz() { return g_rcMhz; }

std::span<std::uint8_t, HubRamBytes> HubRam() { return g_hub; }

std::uint8_t ReadByte(std::uint16_t address) { return address < HubRamBytes ? g_hub[address] : 0; }

std::uint16_t ReadWord(std::uint16_t address) {
  address &= 0xFFFE;
  if (address >= HubRamBytes) return 0;
  return static_cast<std::uint16_t>(g_hub[address] | g_hub[address + 1u] << 8);
}

std::uint32_t ReadLong(std::uint16_t address) {
  address &= 0xFFFC;
  if (address >= HubRamBytes) return 0;
  return std::uint32_t{g_hub[address]} | std::uint32_t{g_hub[address + 1u]} << 8 |
         std::uint32_t{g_hub[address + 2u]} << 16 | std::uint32_t{g_hub[address + 3u]} << 24;
}

void WriteByte(std::uint16_t address, std::uint8_t value) {
  if (address < HubRamBytes) g_hub[address] = value;
}

void WriteWord(std::uint16_t address, std::uint16_t value) {
  address &= 0xFFFE;
  if (address >= HubRamBytes) return;
  g_hub[address] = static_cast<std::uint8_t>(value);
  g_hub[address + 1u] = static_cast<std::uint8_t>(value >> 8);
}

void WriteLong(std::uint16_t address, std::uint32_t value) {
  address &= 0xFFFC;
  if (address >= HubRamBytes) return;
  for (unsigned i = 0; i < 4; ++i) g_hub[address + i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void Launch() {
  for (Cog& c : g_cogs) StopCog(c, -1, "by the boot ROM's launch");
  g_launchClockMode = ReadByte(ClockModeAddress);
  g_clockRegister = g_launchClockMode & 0xF8;
  Note(RecordKind::ClockSet, 0, -1, 0, 0, g_clockRegister,
       "clock register := " + Hex(g_clockRegister, 2) + " by the boot ROM");
  Cog& c = g_cogs[0];
  c.Mode = CogMode::Launching;
  c.EventAt = g_now + LaunchWaitClocks;
  Rekey(c);
}

int StartCog(int id, std::uint16_t code, std::uint16_t par) {
  return Coginit(id >= 0 && id < CogCount ? static_cast<unsigned>(id) : CogCount, code, par, ByCaller, false);
}

bool SetInput(std::uint64_t clock, bool level) {
  if (clock <= g_now || clock <= g_input.back().Clock || clock >= MaxClock) return false;
  g_input.push_back({clock, level});
  g_known = std::max(g_known, clock);
  return true;
}

void Run(std::uint64_t clock) {
  clock = std::min(clock, MaxClock - 1);
  if (clock <= g_now) return;
  g_known = std::max(g_known, clock);
  for (Cog& c : g_cogs) {
    if (c.Mode == CogMode::Waiting && c.EventAt == Never && !c.PinsPending) {
      FindWaitEnd(c);
      Rekey(c);
    }
  }
  const std::uint64_t lastKey = (clock << 4) | 0xF;
  for (;;) {
    int first = -1;
    std::uint64_t firstKey = Never, secondKey = Never;
    for (int id = 0; id < CogCount; ++id) {
      const std::uint64_t key = g_cogs[id].Key;
      if (key < firstKey) {
        secondKey = firstKey;
        firstKey = key;
        first = id;
      } else if (key < secondKey) {
        secondKey = key;
      }
    }
    if (first < 0 || firstKey > lastKey) break;
    Cog& c = g_cogs[first];
    const std::uint64_t bound = std::min(secondKey, lastKey + 1);  // run c alone below this key
    g_othersChanged = false;
    do {
      g_selfLoop = false;
      Step(c);
      if (g_othersChanged) break;
      if (g_selfLoop && c.Mode == CogMode::Running && !c.PinsPending) {
        // A jump to itself: nothing changes until another cog acts. Skip to
        // the last few turns before the bound and run those as usual.
        const std::uint64_t until = ClockOfKey(bound);
        if (c.EventAt + 8 < until) {
          const std::uint64_t turns = (until - c.EventAt - 8) / 4;
          c.Start += 4 * turns;
          c.EventAt += 4 * turns;
          c.Instructions += turns;
          Rekey(c);
        }
      }
    } while (c.Key < bound);
  }
  AdvanceTo(clock);
}

std::uint64_t Now() { return g_now; }

std::uint64_t NextEventClock() {
  std::uint64_t key = Never;
  for (const Cog& c : g_cogs) key = std::min(key, c.Key);
  return ClockOfKey(key);
}

std::uint64_t LastInputClock() { return g_input.back().Clock > g_now ? g_input.back().Clock : Never; }

std::uint32_t Pins() { return InaAt(g_now); }

std::vector<PinChange> TakeTxChanges() {
  std::vector<PinChange> out;
  out.swap(g_tx);
  return out;
}

std::uint8_t ClockRegister() { return g_clockRegister; }

std::vector<Record> TakeRecords() {
  std::vector<Record> out;
  out.swap(g_records);
  return out;
}

const Cog& CogState(int id) { return g_cogs[static_cast<std::size_t>(id & 7)]; }

}  // namespace cogsim
