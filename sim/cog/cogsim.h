// cogsim: the chip's eight 32-bit cogs and their shared hub, emulated clock by
// clock in effect but event by event in fact, so that PASM code loaded through
// the boot ROM (our fast second stage, and the user's own code up to the point
// where it hands over to Spin) runs in the simulated chip as it runs on silicon.
//
// What is shared with the rest of the simulated chip:
//   - hub RAM, 32,768 bytes at $0000-$7FFF. Hub addresses are 16 bits; $8000-$FFFF
//     is ROM, which reads as 0 here and ignores writes (its code is not ours).
//   - pin 31, the serial input (the host's TX, idle high), whose level the caller
//     feeds as changes stamped in clocks, and pin 30, the serial output, whose
//     changes the caller takes, stamped in clocks, to turn them into bytes.
//   - the records: every cog start and stop, clock register write, hand-over to
//     the Spin interpreter and every error, each with its clock.
//
// Time is counted in chip clocks from Reset (uint64, never wraps in practice);
// CNT is its low 32 bits. Nothing depends on the wall clock: the caller moves
// time on with Run(clock) after telling the emulator what pin 31 does up to
// that clock, and the emulator never runs an event past it.
//
// The timing model (every figure below is checked by the unit tests):
//   - an instruction starting at clock s reads CNT as s+2 and INA as the pins'
//     levels at s+1, and takes 4 clocks; jmp, djnz, tjz and tjnz take 4 when they
//     jump, djnz, tjz and tjnz take 8 when they do not. An instruction whose
//     condition is false takes 4 clocks and changes nothing.
//   - a hub instruction starting at s gets the hub at the first clock h >= s+4
//     with h mod 16 = 2 x cog id, and the next instruction starts at h+4.
//   - waitpeq, waitpne and waitcnt compare at clocks s+3, s+4, ...; when the
//     compare at clock c succeeds the next instruction starts at c+3. A waitcnt
//     whose target has passed waits for CNT to come round again (2^32 clocks).
//     Waits are computed, never stepped clock by clock.
//   - a result written to OUTA or DIRA reaches the pins at the clock the next
//     instruction starts; a level that changes at clock t is seen by any sample
//     at t or later.
//   - the word of the next instruction is fetched before the current one writes
//     its result: an instruction that changes the one right after it is too
//     late, that one runs as it was; the one after it runs changed.
//   - a cog start (coginit) is made at the starter's hub clock h. The started
//     cog reads long i of the 496 from the hub at its own hub clock L+16i, where
//     L is its first hub clock after h, so a hub write made during the load is
//     seen by the longs read after it; it runs its first instruction, at $000,
//     512 hub turns after L (the last 16 turns are those of $1F0-$1FF, which it
//     sets rather than copies): about 8,200 clocks after the coginit.
//   - pins: a pin's level is the OR over cogs of OUTA & DIRA when any cog has its
//     DIRA bit set. Undriven, pin 31 is the host's line, pin 30 reads 1 (the
//     board's pull-up keeps the line idle high), every other pin reads 0.
//
// Where the chip's behaviour is not pinned down, the emulator chooses:
//   - C is kept by the instructions that define no C (rdxxxx, wrxxxx, movs,
//     movd, movi, jmpret/jmp, clkset, cogid, cogstop); Z is result == 0, where a
//     wrxxxx's result is D and clkset's is D.
//   - waitpeq and waitpne write neither a result nor a flag.
//   - a coginit that finds no free cog gives 7 (with C = 1); cogstop gives the
//     cog's id.
//   - a cog started at a ROM address other than $F004 stops at once with an
//     error record: the ROM's code is not ours to run.
//   - a hub instruction that reads INA as S sees pin 31 at s+1, but the pins the
//     cogs drive as they are at its hub clock.
//   - clkset only records the value: a new clock source or the reset bit is the
//     caller's to act on (time stays counted in clocks).
//
// The Spin interpreter is ROM code that we do not have. A cog started at $F004
// runs a minimal stand-in: it reads pbase, vbase, dbase, pcurr and dcurr from
// the words at PAR+2 .. PAR+10 (with PAR = $0004, the program header at $0006 ..
// $000E) and runs the bytecodes from pcurr, with the stack at dcurr:
//   $34 / $35 / $36   push -1 / 0 / 1
//   $38 b             push the byte b
//   $39 hi lo         push the word hi:lo
//   $2C               coginit without a result: pops PAR, then the code
//                     address, then the cog id; PAR and address are ANDed with
//                     $FFFC; an id of 8 or more (unsigned) means any free cog
//   $32               return; from the first method (its frame is the
//                     $FFF9FFFF pair below dbase) this stops the cog
// Any other bytecode is recorded as "not emulated" and stops the cog: for a
// user's real Spin program that is the normal end, and the record shows that
// the program was started. The stand-in takes InterpreterStartClocks before
// its first bytecode and BytecodeClocks for each: with them, from the launch
// to the first instruction of PASM that coginit(0, $0040, 0) puts in cog 0
// takes 34.8 ms at 12 MHz (the launch wait, two cog loads, four bytecodes),
// as measured on the chip.
//
// One chip at a time: Reset it, fill hub RAM, then Launch (what the boot ROM
// does after a good RAM checksum for commands 1 and 3) or StartCog.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace cogsim {

constexpr int CogCount = 8;
constexpr std::uint32_t HubRamBytes = 32768;
constexpr std::uint32_t CogRamLongs = 512;
constexpr std::uint32_t LoadedLongs = 496;           // $000-$1EF come from the hub
constexpr std::uint64_t HubCycle = 16;               // each cog gets the hub once every 16 clocks
constexpr std::uint64_t LoadClocks = 512 * HubCycle; // first hub turn of a load to its first instruction

// Special registers.
constexpr std::uint16_t RegPar = 0x1F0;
constexpr std::uint16_t RegCnt = 0x1F1;
constexpr std::uint16_t RegIna = 0x1F2;
constexpr std::uint16_t RegOuta = 0x1F4;
constexpr std::uint16_t RegDira = 0x1F6;

constexpr int RxPin = 31;  // the host's TX
constexpr int TxPin = 30;  // to the host's RX

// The boot ROM's launch of a RAM-loaded program, and the Spin stand-in.
constexpr std::uint16_t InterpreterAddress = 0xF004;
constexpr std::uint16_t LaunchPar = 0x0004;
constexpr std::uint16_t ClockModeAddress = 0x0004;   // the clkmode byte of the program header
constexpr std::uint64_t LaunchWaitClocks = 400000;   // between the two clock register writes
constexpr std::uint64_t InterpreterStartClocks = 400;
constexpr std::uint64_t BytecodeClocks = 256;
constexpr std::uint32_t ReturnFrameMarker = 0xFFF9FFFF;

constexpr std::uint64_t Never = ~std::uint64_t{0};

enum class CogMode {
  Stopped,
  Launching,   // cog 0 in the boot ROM's launch wait
  Loading,     // copying its longs from the hub
  Running,     // PASM
  Waiting,     // PASM, in a waitpeq or waitpne
  Spin,        // the Spin stand-in
};

// A cog as the tests and the rest of the simulated chip may look at it.
// Fields below "scheduling" are the emulator's own.
struct Cog {
  CogMode Mode = CogMode::Stopped;
  std::array<std::uint32_t, CogRamLongs> Ram{};  // $1F0-$1F2: the shadow RAM under PAR, CNT, INA
  std::uint16_t Pc = 0;            // the instruction running or next to run; a waitcnt has
                                  // run once it begins (its end is known then): Pc is past it
  bool C = false;
  bool Z = false;
  std::uint16_t Par = 0;
  std::uint16_t Code = 0;         // hub address it was started from
  std::uint64_t Instructions = 0; // PASM instructions executed since its start, skipped ones included
  // Spin stand-in.
  std::uint16_t Pbase = 0, Vbase = 0, Dbase = 0, Pcurr = 0, Dcurr = 0;
  // ---- scheduling --------------------------------------------------------------
  std::uint64_t Start = 0;       // Running: the clock the next instruction starts at
  std::uint32_t Word = 0;        // Running: the next instruction's word, fetched ahead
  std::uint64_t EventAt = Never; // the clock of the next event of its mode
  std::uint32_t Loaded = 0;      // Loading: longs copied so far
  bool Interpreter = false;      // Loading: the Spin stand-in starts when done
  std::uint64_t WaitFirst = 0;   // Waiting: its first compare
  std::uint64_t WaitFrom = 0;    // Waiting: the first clock not yet compared
  std::uint32_t WaitMask = 0, WaitValue = 0;  // Waiting: until (INA & mask) == value ...
  bool WaitForChange = false;    // ... or, for waitpne, until it is not
  // The pins as the other cogs see them, and a change on its way to them.
  std::uint32_t PinOut = 0, PinDir = 0;
  bool PinsPending = false;
  std::uint64_t PinsAt = 0;
  std::uint32_t PendingOut = 0, PendingDir = 0;
  std::uint64_t Key = Never;     // (clock << 4 | phase << 3 | id): the scheduler's order
};

enum class RecordKind {
  CogStart,        // Cog started (or restarted) from Address with Par, By a cog (-1: the boot ROM or the caller)
  CogStop,         // Cog stopped, By a cog (-1: an error, a return or the caller)
  ClockSet,        // the clock register := Value, By a cog (-1: the boot ROM)
  ProgramStarted,  // PASM code By a cog handed cog 0 to the Spin interpreter with Par
  Error,           // Cog stopped on what is not emulated: Address (cog RAM, or hub for a bytecode), Value
};

struct Record {
  std::uint64_t Clock = 0;
  RecordKind Kind = RecordKind::Error;
  int Cog = -1;
  int By = -1;
  std::uint16_t Address = 0;
  std::uint16_t Par = 0;
  std::uint32_t Value = 0;
  std::string Text;   // one line saying it all, e.g. "cog 1 started: code $0040, PAR $0000, by cog 0"
  std::vector<std::uint8_t> Ram;  // ProgramStarted: hub RAM as the program handed over (32,768 bytes)
};

struct PinChange {
  std::uint64_t Clock = 0;
  bool Level = true;
};

// A new chip: hub RAM zeroed, every cog stopped, clock 0, the clock register 0
// (RCFAST), pin 31 idle high, no records. The RC oscillator runs at `rcMhz`
// (8..20); false and nothing changed for any other value.
bool Reset(double rcMhz = 12.0);
double RcMhz();

// Hub RAM, for the boot ROM side to load and check the image in place.
std::span<std::uint8_t, HubRamBytes> HubRam();
// The hub as the cogs see it: words at address & $FFFE, longs at address & $FFFC,
// little-endian; $8000-$FFFF reads 0 and ignores writes.
std::uint8_t ReadByte(std::uint16_t address);
std::uint16_t ReadWord(std::uint16_t address);
std::uint32_t ReadLong(std::uint16_t address);
void WriteByte(std::uint16_t address, std::uint8_t value);
void WriteWord(std::uint16_t address, std::uint16_t value);
void WriteLong(std::uint16_t address, std::uint32_t value);

// The boot ROM launches the program in hub RAM, now (Now()): the clock register
// := clkmode & $F8 (clkmode: the byte at $0004), LaunchWaitClocks later the whole
// clkmode byte, and then cog 0 restarts with the Spin interpreter, PAR $0004.
// Every other cog is stopped first: after a reset only the boot ROM runs.
void Launch();

// A coginit made now from outside the cogs (by the caller): cog `id` (0..7), or
// the lowest free cog for any other id. Returns the cog started, -1 if none was free.
int StartCog(int id, std::uint16_t code, std::uint16_t par);

// Pin 31 takes `level` from `clock` on. The clock must be after Now() and after
// every change given before; false (and ignored) otherwise.
bool SetInput(std::uint64_t clock, bool level);

// The input is known up to `clock`: runs every event at or before it.
// Afterwards Now() is `clock` (or stays where it was if that is later).
void Run(std::uint64_t clock);
std::uint64_t Now();
// The clock of the next event, Never when every cog is stopped or waits for a
// pin that only more input (or nothing) can change.
std::uint64_t NextEventClock();
// The clock of the last change scheduled on pin 31 (SetInput), Never when
// none is still ahead of Now. A cog waiting on the pin has no event of its
// own until Run reaches the change that ends its wait.
std::uint64_t LastInputClock();

// The pins as they are now: INA, with pin 31 the input's level at Now().
std::uint32_t Pins();
// Pin 30's changes since the last call, in clock order. Its level is 1 at Reset.
std::vector<PinChange> TakeTxChanges();

std::uint8_t ClockRegister();
std::vector<Record> TakeRecords();

const Cog& CogState(int id);

}  // namespace cogsim
