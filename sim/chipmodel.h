// chipmodel: the chip side of the boot loader's serial conversation, as a plain
// procedural module with no I/O of its own.
//
// Feed it every byte the host sends (Receive) and tell it when the host resets
// or reopens the line (StartContact); it answers with the reply byte the chip
// would send, if any, and keeps a record of everything it decoded: handshake,
// version sent, command, count, every long, and each acknowledgement wait with
// the echo bytes counted in it. Once the image is in, it checks it as the boot
// ROM does (hub RAM's byte sum) and decides whether the program is launched.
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
  bool FailEepromProgram = false;   // EEPROM programming acknowledgement is 1
  bool FailEepromVerify = false;    // EEPROM verify acknowledgement is 1
  std::uint64_t HangUpAfter = 0;    // hang up once this many bytes of a contact were received (0: never)
  int OnlyContact = 0;              // 0: every contact; N: only contact N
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
};

// Reply bytes are numbered within a contact: 1..250 answer the handshake,
// 251..258 carry the version, 259 on are the acknowledgements.
constexpr int HandshakeBits = 250;
constexpr int VersionBits = 8;
constexpr std::uint8_t Echo = 0xF9;
constexpr std::uint8_t Bit0 = 0xFE;
constexpr std::uint8_t Bit1 = 0xFF;
constexpr std::uint8_t LfsrSeed = 0x50;
// A 0xF9 after this much silence from the host is taken as a new contact
// when the chip is not in a handshake or waiting for echo bytes: the host's
// reset pulse alone keeps the line quiet for 115 ms.
constexpr double ResetGapMs = 100.0;
// One byte on a 115200 baud 8N1 line: start bit, 8 data bits, stop bit.
constexpr double ByteMs = 10.0 * 1000.0 / 115200.0;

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
  Booted,        // count 0: the loader gave up waiting and booted from EEPROM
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
  double ReadyMs = 0;         // the chip had its answer; the next echo byte gets it
  double AnswerMs = 0;        // the answer was given
};

struct Contact {
  int Number = 0;
  std::string Cause;               // what began it: "reset", "flush", "echo while idle", "quiet gap"
  double StartMs = 0;
  double LastByteMs = 0;
  double HandshakeDoneMs = -1;     // the last version bit was answered
  std::uint64_t BytesReceived = 0;
  std::uint32_t HandshakeBitsOk = 0;
  std::uint32_t RepliesSent = 0;
  bool VersionSent = false;
  std::int64_t Command = -1;       // -1: not received
  std::int64_t Count = -1;
  std::vector<std::uint32_t> Longs;
  double FirstLongMs = -1;
  double LastLongMs = -1;
  int RamSum = -1;                 // low byte of the sum of hub RAM after the load; -1: not reached
  int Pbase = -1;                  // words of the loaded RAM the loader went by; -1: not reached
  int Dbase = -1;
  std::string Checksum;            // "ok", "bad", "not checked" (any image accepted); "": not reached
  bool Launched = false;
  std::string Launch;              // "program launched", "not launched (...)"; "": not decided
  std::vector<AckWait> Acks;
  std::uint64_t IgnoredBytes = 0;  // bytes after the contact ended or while silent
  std::string Silence;             // why the loader stopped answering on its own (count 0, count above 8192)
  std::string Rejection;           // why the chip went silent on a bad byte, empty if it did not
  std::uint64_t LostAtReset = 0;   // host bytes still on their way when the next reset came
  std::uint64_t RepliesLostAtReset = 0;  // replies not yet on the line when the next reset came
  bool HungUp = false;
  bool FaultsActive = false;
  Phase State = Phase::AwaitSync;
};

// Sets the chip's behaviour; kept until the next call.
void Configure(const Faults& faults, const Chip& chip = {});
const Faults& Configuration();

// Forgets every contact and empties the line; the chip is idle and has never
// been reset.
void Reset();

// The chip was reset (or the host reopened and flushed the line): a new
// contact begins. A second call before any byte of the current contact
// arrived does not begin another one.
void StartContact(double nowMs, const std::string& cause);

// One byte from the host. Returns the reply byte (0..255), or -1 for none.
int Receive(std::uint8_t byte, double nowMs);

// True once the chip has decided to drop the line (HangUpAfter reached).
bool HangUpDue();

Phase CurrentPhase();
const std::vector<Contact>& Contacts();

// ---- The line ---------------------------------------------------------------
// Host bytes wait in the line until the chip takes them, replies until the
// line carries them. Paced, each byte takes ByteMs either way; unpaced, the
// chip takes every byte as soon as it runs.
void PaceLine(bool paced);
// A byte from the host, read off the port at `atMs`.
void FromHost(std::uint8_t byte, double atMs);
std::size_t HostBytesWaiting();
// The host reset the chip. Whatever was still on its way is lost: the host
// bytes the chip had not taken (plus `lostOnTheWay` more that the caller
// dropped itself) and the replies not yet sent. A new contact begins.
void ResetLine(double nowMs, const std::string& cause, std::uint64_t lostOnTheWay = 0);
// Hands the waiting host bytes to the chip, those due by `nowMs` (all of
// them with `drain`). Stops early when the chip hangs up.
void RunLine(double nowMs, bool drain);
// The next reply byte the line can carry by `nowMs`, or -1; ReplySent once
// it has been written.
int ReplyDue(double nowMs);
void ReplySent(double nowMs);
// When the next paced byte either way is due; a huge value when none is.
double NextDueMs();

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
// Steps the 8-bit shift register (feedback bit7^bit5^bit4^bit1 into bit 0)
// and returns bit 0 of the state before the step.
int IterateLfsr(std::uint8_t& lfsr);
// The 11 bytes that carry `value`, least significant bits first.
std::vector<std::uint8_t> EncodeLong(std::uint32_t value);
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
