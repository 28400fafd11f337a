// chipmodel: the chip side of the boot loader's serial conversation, as a plain
// procedural module with no I/O of its own.
//
// Feed it every byte the host sends (Receive) and tell it when the host resets
// or reopens the line (StartContact); it answers with the reply byte the chip
// would send, if any, and keeps a record of everything it decoded: handshake,
// version sent, command, count, every long, and each acknowledgement wait with
// the echo bytes counted in it. Once the image is in, it checks it as the boot
// ROM does (hub RAM's byte sum) and decides whether the program is launched.
// It keeps the loader's own times (checksum, EEPROM programming and verify,
// launch) in clocks of its RC oscillator, and takes the host's bits as the
// ROM does at the line rate the host set: cleanly, with some image longs
// corrupted, or not at all.
//
// The line around the chip (the host bytes taken from the port ahead of the
// chip, the replies not yet on the wire) lives here too, so that a reset can
// throw away what was in flight, as it does on a real line.
//
// Time is always passed in by the caller, in milliseconds on any monotonic
// scale, so a test can drive the model from its own fake clock.
//
// The module holds one chip. Configure it, then Reset it before each scenario.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace chipmodel {

// What the chip does wrong, and on which contact. Everything but `Version`
// is a fault; the faults apply only to contact `OnlyContact` when that is
// not 0 (contact 1 is the first contact after Reset, normally the host's
// detection contact, contact 2 its download contact).
struct Faults {
  bool Silent = false;              // never send a reply byte
  int FlipReply = 0;                // reply byte number K (1-based) sent with its bit inverted
  int BadReplyAt = 0;               // reply byte number K replaced by BadReplyByte
  std::uint8_t BadReplyByte = 0x00;
  bool FailRam = false;             // RAM checksum acknowledgement is 1
  bool FailEepromProgram = false;   // the EEPROM never ends a write: programming answers 1 once the
                                    // first page's polls run out
  bool FailEepromVerify = false;    // EEPROM verify acknowledgement is 1
  std::uint64_t HangUpAfter = 0;    // hang up once this many bytes of a contact were received (0: never)
  int OnlyContact = 0;              // 0: every contact; N: only contact N
  bool NoCogs = false;              // a launched program does not run: nothing answers after the launch
  std::vector<std::uint64_t> CorruptProgramBytes;  // the Kth bytes (1-based, counted per contact) that
                                    // reach a launched program arrive with bit 0 flipped
  std::uint8_t Version = 1;         // hardware version sent after the handshake (not a fault)
};

// The chip itself, for every contact.
struct Chip {
  double RcFastMhz = 12;        // the RC oscillator the boot loader runs on (8..20 MHz on real parts)
  double EepromWriteMs = 5;     // the EEPROM's page write cycle
  double AckDelayMs = -1;       // >= 0: each acknowledgement is ready this long after its wait
                                // begins, instead of at the loader's own time
  bool AcceptAnyImage = false;  // no checksum or launch rule: every RAM checksum is good and
                                // commands 1 and 3 launch whatever was loaded
  std::uint64_t Seed = 1;       // which image longs a marginal line rate corrupts
};

// Reply bytes are numbered within a contact: 1..250 answer the handshake,
// 251..258 carry the version, 259 on are the acknowledgements.
constexpr int HandshakeBits = 250;
constexpr int VersionBits = 8;
constexpr std::uint8_t Echo = 0xF9;
constexpr std::uint8_t Bit0 = 0xFE;
constexpr std::uint8_t Bit1 = 0xFF;
constexpr std::uint8_t LfsrSeed = 0x50;

// The line: 8N1, a byte is 10 bits (start bit, 8 data bits, stop bit) at
// whatever rate the host set; 115200 baud until it sets one.
constexpr double DefaultRate = 115200;
double ByteMs(double rate);

// ---- The loader's own times, in clocks of its RC oscillator ------------------
// Measured on the chip running its boot ROM; a time in ms is these clocks
// divided by the oscillator's rate (--rcfast).
//   RAM checksum: after the last long the ROM zero-fills the rest of hub RAM
//   (16 clocks a long) and adds up all 32,768 bytes (32 clocks a byte).
constexpr double ZeroFillClocksPerLong = 16;
constexpr double ByteSumClocks = 32.0 * 32768;
//   EEPROM programming: 512 pages of 64 bytes. For each page the ROM sends
//   it, then polls the busy EEPROM every ~540 clocks until it answers, at
//   most 400 times; so each page costs the write cycle rounded up to the
//   poll period, plus the sending, ~1.40 s in all at 12 MHz. An EEPROM
//   still busy after 400 polls fails the programming (answer 1) at once.
constexpr int EepromPages = 512;
constexpr double EepromPollClocks = 540;
constexpr int EepromPollLimit = 400;
constexpr double EepromSendClocks = 1.40 * 12e6;  // all 512 pages
//   EEPROM verify: 1,311 ms at 12 MHz. Launch: 33.3 ms at 12 MHz after the
//   final answer, the program starts.
constexpr double EepromVerifyClocks = 1.311 * 12e6;
constexpr double LaunchClocks = 400000;

// ---- What the loader makes of the line rate -------------------------------------
// The ROM times the host's bits with its own clock, so the rates it takes
// depend on that clock: c = MHz x 10^6 / rate clocks a bit. A fit to the
// rates measured with 100-long downloads at 8, 12 and 20 MHz:
//   - c >= 28.6 and rate >= 57 x MHz^2: clean;
//   - 24.3 <= c < 28.6: the handshake passes (one pulse a byte leaves the
//     ROM time to spare) but the image's bytes, three pulses apiece, come
//     too fast: some longs are decoded with a bit flipped, the more the lower
//     c, so the RAM checksum fails. Each image long is hit with a chance of
//     0.2 x (28.6 - c) / (28.6 - 24.3), drawn from the seeded generator;
//   - c < 24.3, or a rate below 57 x MHz^2 (the low end is no clocks-per-
//     bit limit: 8,000 baud passes at 8 MHz, 21,600 fails at 20 MHz): the
//     ROM misreads the handshake and boots from its EEPROM, silent.
// Measured and fit: 230,400 / 345,600 / 691,200 baud pass at 8 / 12 / 20
// MHz, 320,000 at 8 MHz gives a RAM checksum error; 460,800 at 12 and
// 760,000 at 20 MHz fail (the model corrupts longs there); 8,000 / 12,000 /
// 24,000 pass at 8 / 12 / 20 MHz, 2,400 at 8 and 21,600 at 20 are silent.
constexpr double CleanClocksPerBit = 28.6;
constexpr double SilentClocksPerBit = 24.3;
constexpr double LowestRatePerMhzSquared = 57;
constexpr double MostCorruptionChance = 0.2;

enum class LineVerdict { Clean, Corrupting, Silent };
LineVerdict RateVerdict(double mhz, double rate);
// The chance that an image long taken at `rate` arrives corrupted: 0 when
// clean, 1 when the ROM cannot read the line at all.
double CorruptionChance(double mhz, double rate);
const char* VerdictName(LineVerdict verdict);

// Hub RAM and the image header.
constexpr std::uint32_t RamBytes = 32768;
constexpr std::uint32_t RamLongs = RamBytes / 4;
constexpr std::uint32_t LaunchPbase = 0x0010;   // the only pbase the loader launches
constexpr std::uint32_t StackMarker = 0xFFF9FFFF;  // written at dbase-8 and dbase-4
constexpr std::uint32_t SampleClockHz = 12000000;
constexpr std::uint32_t SampleMinLongs = 7;     // header (4 longs) and program (3 longs)

enum class Phase {
  AwaitSync,     // contact begun, waiting for the leading 0xF9
  Handshake,     // receiving the host's 250 sequence bits
  Replying,      // answering 0xF9 bytes with sequence bits, then the version
  Command,       // decoding the command long
  Count,         // decoding the count long
  Longs,         // decoding the image
  Ack,           // answering echo bytes with acknowledgements
  Finished,      // the contact ended normally (launched, shut down, or a failed step)
  Booted,        // the loader gave up and booted from EEPROM: count 0, or a line rate it cannot read
  ZeroFill,      // count above 8192: the loader is zero-filling for about 24 minutes
  Rejected,      // the chip saw something wrong and went silent
  HungUp,        // the chip dropped the line
};

struct AckWait {
  std::string Name;           // "ram", "eeprom_program", "eeprom_verify"
  bool Fail = false;          // the bit answered (true: 1, a failure)
  std::uint32_t Echoes = 0;   // echo bytes received during this wait
  bool Answered = false;
  double StartMs = 0;         // the wait began (previous phase complete)
  double ReadyMs = 0;         // the chip had its answer
  double LinedUpMs = -1;      // the first echo byte after ReadyMs: the chip lines up on it
  double AnswerMs = 0;        // the answer was given, on the next echo byte
};

// How late chipsim took the host's bytes and sent its replies, against the
// times the line had them due.
struct Lag {
  double MaxMs = 0;
  double SumMs = 0;
  std::uint64_t Count = 0;
};

// An image long that a marginal line rate corrupted: decoded with one bit flipped.
struct Corruption {
  std::uint32_t Index = 0;
  int Bit = 0;
};

// What the launched program did on the chip's cogs: each cog start and
// stop, clock register write, error, and a program's start of the Spin
// interpreter (a second stage handing over), at its time.
struct CogEvent {
  double AtMs = 0;
  std::string Text;
};

// After the launch, the host's bytes go to the program's pins: each burst
// of them (one rate, no reply in between) and what the program answered.
struct Exchange {
  double StartMs = 0;
  double Rate = 0;
  std::uint64_t HostBytes = 0;
  std::vector<std::uint8_t> Replies;
};

struct Contact {
  int Number = 0;
  std::string Cause;               // what began it: "reset", "flush", "power-on"
  double StartMs = 0;
  double FirstByteMs = -1;         // the first byte of the contact reached the chip
  double LastByteMs = 0;
  double HandshakeDoneMs = -1;     // the last version bit was answered
  double LineRate = 0;             // the line rate of the contact's first byte (0: none yet)
  std::vector<double> LineRates;   // every rate its bytes came at, in order
  std::uint64_t BytesReceived = 0;
  std::uint32_t HandshakeBitsOk = 0;
  std::uint32_t RepliesSent = 0;
  bool VersionSent = false;
  std::int64_t Command = -1;       // -1: not received
  std::int64_t Count = -1;
  std::vector<std::uint32_t> Longs;  // as decoded, corrupted ones included
  std::vector<Corruption> CorruptedLongs;
  double FirstLongMs = -1;
  double LastLongMs = -1;
  int RamSum = -1;                 // low byte of the sum of hub RAM after the load; -1: not reached
  int Pbase = -1;                  // words of the loaded RAM the loader went by; -1: not reached
  int Dbase = -1;
  std::string Checksum;            // "ok", "bad", "not checked" (any image accepted); "": not reached
  bool Launched = false;
  std::string Launch;              // "program launched", "not launched (...)"; "": not decided
  double LaunchMs = -1;            // the program starts running
  std::vector<AckWait> Acks;
  std::uint64_t IgnoredBytes = 0;  // bytes after the contact ended or while silent
  std::string Silence;             // why the loader stopped answering on its own (count 0, count above
                                   // 8192, a line rate it cannot read)
  std::string Rejection;           // why the chip went silent on a bad byte, empty if it did not
  std::uint64_t LostAtReset = 0;   // host bytes still on their way when the next reset came
  std::uint64_t RepliesLostAtReset = 0;  // replies not yet on the line when the next reset came
  Lag LineLag;                     // of the bytes taken and the replies sent in this contact
  bool HungUp = false;
  bool FaultsActive = false;
  Phase State = Phase::AwaitSync;
  // The launched program, run on the emulated cogs.
  std::vector<CogEvent> CogEvents;
  std::vector<Exchange> Exchanges;
  double ProgramStartedMs = -1;    // the program started the interpreter in cog 0, as the ROM does
  std::string RamAtStart;          // hub RAM then: its FNV-1a hash, 16 hex digits
  int RamSumAtStart = -1;          // and the low byte of its byte sum
  int ClockAtStart = -1;           // the clock register then
};

// Sets the chip's behaviour; kept until the next call.
void Configure(const Faults& faults, const Chip& chip = {});
const Faults& Configuration();

// Forgets every contact, empties the line and seeds the line's errors; the
// chip is idle and has never been reset.
void Reset();

// The chip was reset (or the host reopened and flushed the line): a new
// contact begins. A second call before any byte of the current contact
// arrived does not begin another one.
void StartContact(double nowMs, const std::string& cause);

// One byte from the host, at `rate` baud. Returns the reply byte (0..255),
// or -1 for none. Only a reset begins a contact, with one exception: the
// first 0xF9 after power-on, before any reset, finds the loader waiting
// and begins contact 1. Any later 0xF9 is an echo byte or a handshake byte
// of the contact under way, however long the line was quiet before it.
int Receive(std::uint8_t byte, double nowMs, double rate = DefaultRate);

// True once the chip has decided to drop the line (HangUpAfter reached).
bool HangUpDue();

Phase CurrentPhase();
const std::vector<Contact>& Contacts();

// ---- The line ---------------------------------------------------------------
// Host bytes wait in the line until the chip takes them, replies until the
// line carries them. Each byte carries a virtual time: paced, a host byte
// is due once its 10 bits have crossed the line at its rate, right after
// the one before it; a reply one byte time (at the rate of the byte that
// asked for it) after that byte, and after the reply before it. Unpaced,
// everything is due as soon as it is there. The chip acts on the virtual
// times alone, so how late the caller runs changes none of its decisions;
// how late it was is kept as the line's lag.
void PaceLine(bool paced);
// A byte from the host at `rate` baud, which could go on the line from
// `atMs` on (the time it was read, or earlier for a byte that had been
// waiting behind others). A rate below 1 is a line that carries nothing:
// the byte is lost.
void FromHost(std::uint8_t byte, double atMs, double rate = DefaultRate);
std::size_t HostBytesWaiting();
// The host reset the chip. Whatever was still on its way is lost: the host
// bytes the chip had not taken (plus `lostOnTheWay` more that the caller
// dropped itself) and the replies not yet sent. A new contact begins.
void ResetLine(double nowMs, const std::string& cause, std::uint64_t lostOnTheWay = 0);
// Hands the host bytes due by `nowMs` to the chip (all of them, at their
// own times, with `drain`). Stops early when the chip hangs up.
void RunLine(double nowMs, bool drain);
// Copies up to `max` reply bytes due by `nowMs` into `out`; returns how
// many. They stay in the line until RepliesSent says how many were written.
std::size_t RepliesDue(double nowMs, std::uint8_t* out, std::size_t max);
void RepliesSent(std::size_t count, double nowMs);
// When the next byte either way (or, without `replies`, the next host
// byte) is due; a huge value when none is.
double NextDueMs(bool replies = true);
// A launched program runs on the emulated cogs (sim/cog), with pin 31 the
// host's line and pin 30 the reply line at the host's rate: RunCogs runs
// them up to `nowMs` and queues what they sent as replies. Host bytes that
// reach the chip after the launch go to pin 31 as 8N1 frames.
void RunCogs(double nowMs);
bool CogsRunning();
// The host is gone: the cogs run on, as long as they do something of their
// own accord, up to `limitMs` (so that the record shows how the program
// they run ends, or hands over).
void SettleCogs(double limitMs);
// When the cogs next do something of their own accord (a wait that ends);
// a huge value when they only wait for the host, or are stopped.
double NextCogEventMs();
// FNV-1a over bytes: the hash the record gives for hub RAM.
std::string RamHash(const std::vector<std::uint8_t>& ram);
// The lag over every contact (each contact keeps its own too).
const Lag& LineLag();
double MeanMs(const Lag& lag);

// ---- Images -------------------------------------------------------------------
// Hub RAM as the loader leaves it after taking `longs` (long i at byte 4i, at
// most 8192 of them): the rest zero-filled, then $FFF9FFFF written at dbase-8
// and dbase-4.
std::vector<std::uint8_t> LoadedRam(const std::vector<std::uint32_t>& longs);
// The low byte of the sum of all bytes; the loader wants 0.
int ByteSum(const std::vector<std::uint8_t>& ram);
// A 16-bit little-endian word of an image's bytes (0 beyond its end: zero fill).
int ImageWord(const std::vector<std::uint32_t>& longs, std::uint32_t byteOffset);
// A valid program image of `count` longs (SampleMinLongs..RamLongs), or the
// same with a checksum byte that is off by one; empty for any other count.
std::vector<std::uint32_t> SampleImage(std::uint32_t count, bool wrongChecksum = false);

// ---- Wire format helpers, shared with tests ------------------------------------
// The host's 509 handshake bytes: 0xF9, the shift register's results 1..250
// as 0xFE/0xFF, then 258 echo bytes 0xF9 for the chip's answer.
constexpr std::size_t HostHandshakeBytes = 1 + HandshakeBits + HandshakeBits + VersionBits;
std::vector<std::uint8_t> HostHandshake();
// A good chip's 258 answer bytes: the register's results 251..500, then the
// `version` bits, least significant first.
std::vector<std::uint8_t> HandshakeAnswer(std::uint8_t version);
// Steps the 8-bit shift register (feedback bit7^bit5^bit4^bit1 into bit 0)
// and returns bit 0 of the state before the step.
int IterateLfsr(std::uint8_t& lfsr);
// The 11 bytes that carry `value`, least significant bits first.
std::vector<std::uint8_t> EncodeLong(std::uint32_t value);
// The bytes of several longs, one after the other.
std::vector<std::uint8_t> EncodeLongs(const std::vector<std::uint32_t>& values);
// Checks one byte of an encoded long (index 0..10) and extracts its bits into
// `bits`; false if the byte is malformed.
bool DecodeLongByte(int index, std::uint8_t byte, std::uint32_t& bits);

const char* PhaseName(Phase phase);
// One line describing what a contact received, e.g.
// "contact 2: command 1, 3000 longs received, RAM checksum ok, program launched".
std::string Summary(const Contact& contact);
// The whole record as JSON text.
std::string RecordJson(double nowMs);

}  // namespace chipmodel
