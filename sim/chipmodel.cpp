// The chip side of the boot loader's conversation. See chipmodel.h.
//
// A contact on the wire, as the chip sees it:
//   host: 0xF9, then 250 bytes 0xFE/0xFF (the shift register's results 1..250)
//   host: 258 bytes 0xF9; the chip answers each one: results 251..500 of the
//         register, then its 8 version bits, least significant first
//   host: the command long; 0 ends the contact
//   host: the count long and that many longs (commands 1..3)
//   host: one 0xF9 every ~25 ms per acknowledgement wait; the chip answers one
//         of them with 0xFE (ok) or 0xFF (failed) once the result is ready:
//         RAM checksum, then for commands 2 and 3 EEPROM programming and verify.
//         Ready, the ROM first lines up on an echo byte and answers the next
//         one: the answer goes out on the second echo byte after it is ready.
// A long is 11 bytes: ten carry 3 bits each as 0x92|d0|d1<<3|d2<<6, the last
// carries the top 2 bits as 0xF2|d0|d1<<3.
//
// What the loader does with the image, as measured on the chip:
//   - it stores long i at hub RAM byte 4i. A count of 0 is not tested before
//     the first long is read: the loader waits for a long that never comes,
//     takes the host's echo bytes for bits, gives up after about 170 ms and
//     boots from its EEPROM, without a word to the host. With a count above
//     8192 the last long lands beyond RAM and the zero fill that follows
//     counts ($8000 - $8004) / 4 = 2^30 longs, about 24 minutes: no answer
//     within any sane wait either.
//   - after the last long it zero-fills RAM up to $7FFF, writes $FFF9FFFF at
//     dbase-8 and dbase-4 (dbase: the word at $000A), and adds up all 32,768
//     bytes. Only a low byte of 0 is a good checksum; otherwise it answers 1
//     and shuts down.
//   - then commands 1 and 3 (the latter after programming and verifying the
//     EEPROM) launch the program, but only when pbase (the word at $0006) is
//     $0010; command 2 shuts down after the EEPROM phases.
#include "chipmodel.h"

#include <algorithm>
#include <cmath>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>

#include "cog/cogsim.h"

namespace chipmodel {

namespace {

Faults g_faults;
Chip g_chip;
std::vector<Contact> g_contacts;

// State of the contact under way.
std::uint8_t g_lfsr = LfsrSeed;
int g_bitsReceived = 0;      // handshake bits received from the host
int g_replyPos = 0;          // reply bytes due so far in this contact (faults count them)
int g_longByte = 0;          // index 0..10 within the long being decoded
std::uint32_t g_longValue = 0;

// The line's errors at a marginal rate: a generator of our own (splitmix64),
// seeded in Reset, so that a run is reproduced exactly by its seed.
std::uint64_t g_rng = 0;

// The line.
struct InFlight {
  std::uint8_t Byte = 0;
  double DueMs = 0;   // host byte: the chip has it; reply: the host has it
  double Rate = DefaultRate;
};
std::deque<InFlight> g_inbox;
std::deque<InFlight> g_outbox;
bool g_paced = false;
double g_lastInDueMs = -1e18;
double g_lastOutDueMs = -1e18;
Lag g_lag;

// The launched program on the cogs: the time of their clock 0, pin 31's
// frames (the clock its last one ends), and pin 30's changes not yet read
// as bytes (with the level before the first of them).
bool g_cogs = false;
double g_cogOriginMs = 0;
std::uint64_t g_rxFree = 0;
std::deque<cogsim::PinChange> g_tx;
bool g_txLevel = true;
double g_txRate = DefaultRate;
std::uint64_t g_programBytes = 0;  // host bytes that reached the launched program in this contact

// The loader's own times (see the clocks in chipmodel.h).
double ClocksMs(double clocks) { return clocks / (g_chip.RcFastMhz * 1000.0); }

double RamChecksumMs(std::uint32_t count) {
  return ClocksMs(ByteSumClocks + ZeroFillClocksPerLong * static_cast<double>(RamLongs - count));
}

// Polls of a busy EEPROM until one page's write is over: the write cycle
// rounded up to the poll period (the small allowance keeps a cycle of an
// exact number of periods, such as 18 ms at 12 MHz, from rounding up once
// more through the representation of its milliseconds).
double EepromPollsPerPage() {
  const double cycleClocks = g_chip.EepromWriteMs * g_chip.RcFastMhz * 1000.0;
  return std::ceil(cycleClocks / EepromPollClocks - 1e-9);
}

bool EepromTooSlow() { return EepromPollsPerPage() > EepromPollLimit; }

double EepromProgramMs() {
  return ClocksMs(EepromPages * EepromPollsPerPage() * EepromPollClocks + EepromSendClocks);
}

// An EEPROM that does not end its write: the ROM gives up on the first page,
// once it is sent and polled 400 times.
double EepromGiveUpMs() { return ClocksMs(EepromSendClocks / EepromPages + EepromPollLimit * EepromPollClocks); }

double EepromVerifyMs() { return ClocksMs(EepromVerifyClocks); }

std::uint64_t NextRandom() {
  std::uint64_t z = (g_rng += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Uniform in [0, 1).
double RandomUnit() { return static_cast<double>(NextRandom() >> 11) * 0x1.0p-53; }

std::string Baud(double rate) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", rate);
  return text;
}

std::string Hex(unsigned value, int digits, const char* prefix) {
  char text[16];
  std::snprintf(text, sizeof text, "%s%0*X", prefix, digits, value);
  return text;
}

std::string Hex2(unsigned value) { return Hex(value & 0xFFu, 2, "0x"); }

Contact& Current() { return g_contacts.back(); }

void Reject(const std::string& why) {
  Contact& c = Current();
  c.Rejection = why;
  c.State = Phase::Rejected;
}

// The loader stops answering for a reason of its own, not a fault of the
// host's bytes.
void FallSilent(Phase phase, const std::string& why) {
  Contact& c = Current();
  c.Silence = why;
  c.State = phase;
}

// Applies the reply faults to the byte due at the next reply position.
int Send(std::uint8_t byte) {
  Contact& c = Current();
  ++g_replyPos;
  if (c.FaultsActive) {
    if (g_faults.Silent) return -1;
    if (g_faults.FlipReply == g_replyPos) byte ^= 1;
    if (g_faults.BadReplyAt == g_replyPos) byte = g_faults.BadReplyByte;
  }
  ++c.RepliesSent;
  return byte;
}

// An acknowledgement wait begins; the chip has its answer `ownMs` later, or
// after the --ack-delay override.
void BeginAck(const char* name, bool fail, double nowMs, double ownMs) {
  Contact& c = Current();
  AckWait wait;
  wait.Name = name;
  wait.Fail = fail;
  wait.StartMs = nowMs;
  wait.ReadyMs = nowMs + (g_chip.AckDelayMs >= 0 ? g_chip.AckDelayMs : ownMs);
  c.Acks.push_back(wait);
  c.State = Phase::Ack;
}

void BeginLong(Phase phase) {
  Current().State = phase;
  g_longByte = 0;
  g_longValue = 0;
}

const char* LongName(Phase phase) {
  switch (phase) {
    case Phase::Command: return "the command long";
    case Phase::Count: return "the count long";
    default: return "an image long";
  }
}

// The last long is in: check the image as the loader does.
void ImageComplete(double nowMs) {
  Contact& c = Current();
  if (c.Count > RamLongs) {
    FallSilent(Phase::ZeroFill, "count " + std::to_string(c.Count) +
                                    " is beyond the 8192 longs of hub RAM: the zero fill after the last long "
                                    "runs for about 24 minutes");
    return;
  }
  const std::vector<std::uint8_t> ram = LoadedRam(c.Longs);
  c.RamSum = ByteSum(ram);
  c.Dbase = ImageWord(c.Longs, 0x000A);
  c.Pbase = ram[6] | (ram[7] << 8);
  c.Checksum = g_chip.AcceptAnyImage ? "not checked" : c.RamSum == 0 ? "ok" : "bad";
  const bool fail = (c.FaultsActive && g_faults.FailRam) || c.Checksum == "bad";
  BeginAck("ram", fail, nowMs, RamChecksumMs(static_cast<std::uint32_t>(c.Count)));
}

// An image long as the ROM took it at `rate`: at a marginal rate, now and
// then with one bit flipped (which, and whether, the seeded generator says).
std::uint32_t TakenAtRate(std::uint32_t value, double rate) {
  const double chance = CorruptionChance(g_chip.RcFastMhz, rate);
  if (chance <= 0 || RandomUnit() >= chance) return value;
  Contact& c = Current();
  const int bit = static_cast<int>(NextRandom() % 32);
  c.CorruptedLongs.push_back(Corruption{static_cast<std::uint32_t>(c.Longs.size()), bit});
  return value ^ (1u << bit);
}

void LongComplete(std::uint32_t value, double nowMs, double rate) {
  Contact& c = Current();
  switch (c.State) {
    case Phase::Command:
      c.Command = value;
      if (value == 0) {
        c.State = Phase::Finished;
      } else if (value <= 3) {
        BeginLong(Phase::Count);
      } else {
        Reject("unknown command " + std::to_string(value));
      }
      break;
    case Phase::Count:
      c.Count = value;
      if (value == 0) {
        FallSilent(Phase::Booted,
                   "count 0: the loader waits for a long that never comes, gives up after about 170 ms and "
                   "boots from its EEPROM");
      } else {
        c.Longs.reserve(std::min<std::uint32_t>(value, RamLongs + 1));
        BeginLong(Phase::Longs);
      }
      break;
    case Phase::Longs:
      if (c.Longs.empty()) c.FirstLongMs = nowMs;
      value = TakenAtRate(value, rate);
      c.Longs.push_back(value);
      c.LastLongMs = nowMs;
      if (static_cast<std::int64_t>(c.Longs.size()) == c.Count) {
        ImageComplete(nowMs);
      } else {
        BeginLong(Phase::Longs);
      }
      break;
    default:
      break;
  }
}

int ReceiveLongByte(std::uint8_t byte, double nowMs, double rate) {
  Contact& c = Current();
  std::uint32_t bits = 0;
  if (!DecodeLongByte(g_longByte, byte, bits)) {
    std::string where = LongName(c.State);
    if (c.State == Phase::Longs) where += " #" + std::to_string(c.Longs.size());
    Reject("malformed byte " + Hex2(byte) + " at byte " + std::to_string(g_longByte + 1) + " of " + where);
    return -1;
  }
  g_longValue |= bits << (3 * g_longByte);
  if (++g_longByte == 11) LongComplete(g_longValue, nowMs, rate);
  return -1;
}

// ---- The launched program on the cogs ----

double CogMhz() { return g_chip.RcFastMhz; }

std::uint64_t ClockAt(double ms) {
  return ms <= g_cogOriginMs ? 0 : static_cast<std::uint64_t>((ms - g_cogOriginMs) * CogMhz() * 1000.0);
}

double MsAt(std::uint64_t clock) { return g_cogOriginMs + static_cast<double>(clock) / (CogMhz() * 1000.0); }

// The ROM has answered the last acknowledgement at `nowMs` and launches the
// program: hub RAM as it left it, and the ROM's own launch from then on.
void StartCogs(Contact& c, double nowMs) {
  cogsim::Reset(CogMhz());
  const std::vector<std::uint8_t> ram = LoadedRam(c.Longs);
  auto hub = cogsim::HubRam();
  std::copy(ram.begin(), ram.end(), hub.begin());
  g_cogOriginMs = nowMs;
  g_rxFree = 0;
  g_tx.clear();
  g_txLevel = true;
  g_programBytes = 0;
  cogsim::Launch();
  g_cogs = true;
}

void NoteCogRecords(Contact& c) {
  for (cogsim::Record& r : cogsim::TakeRecords()) {
    c.CogEvents.push_back(CogEvent{MsAt(r.Clock), r.Text});
    if (r.Kind == cogsim::RecordKind::ProgramStarted && c.ProgramStartedMs < 0) {
      c.ProgramStartedMs = MsAt(r.Clock);
      c.RamAtStart = RamHash(r.Ram);
      c.RamSumAtStart = ByteSum(r.Ram);
      c.ClockAtStart = cogsim::ClockRegister();
    }
  }
}

// Pin 30's level at `clock`, from the changes not yet read.
bool TxLevelAt(std::uint64_t clock) {
  bool level = g_txLevel;
  for (const cogsim::PinChange& change : g_tx) {
    if (change.Clock > clock) break;
    level = change.Level;
  }
  return level;
}

// Reads whole 8N1 frames off pin 30 up to the cogs' present, at the host's
// rate: a falling edge of the idle line starts one, each bit is sampled in
// its middle, and the byte is the host's once its stop bit has passed.
void ReadTx(Contact& c) {
  const double bit = CogMhz() * 1e6 / g_txRate;
  const std::uint64_t now = cogsim::Now();
  const auto at = [bit](std::uint64_t start, double bits) {
    return start + static_cast<std::uint64_t>(std::llround(bits * bit));
  };
  for (;;) {
    if (!g_txLevel) {  // the line is low: nothing starts until it rises
      if (g_tx.empty()) return;
      g_txLevel = g_tx.front().Level;
      g_tx.pop_front();
      continue;
    }
    while (!g_tx.empty() && g_tx.front().Level) g_tx.pop_front();
    if (g_tx.empty()) return;
    const std::uint64_t start = g_tx.front().Clock;
    if (at(start, 10) > now) return;
    unsigned byte = 0;
    for (int k = 0; k < 8; ++k)
      if (TxLevelAt(at(start, k + 1.5))) byte |= 1u << k;
    const bool stop = TxLevelAt(at(start, 9.5));
    while (!g_tx.empty() && g_tx.front().Clock <= at(start, 9.5)) {
      g_txLevel = g_tx.front().Level;
      g_tx.pop_front();
    }
    if (!stop) continue;  // a framing error: no byte
    if (c.Exchanges.empty()) c.Exchanges.push_back(Exchange{MsAt(start), g_txRate, 0, {}});
    c.Exchanges.back().Replies.push_back(static_cast<std::uint8_t>(byte));
    g_outbox.push_back(InFlight{static_cast<std::uint8_t>(byte), MsAt(at(start, 10)), g_txRate});
    ++c.RepliesSent;
  }
}

// Runs the cogs up to `clock`, reading what they send as they go.
void RunCogsTo(std::uint64_t clock) {
  Contact& c = Current();
  if (clock > cogsim::Now()) cogsim::Run(clock);
  const std::vector<cogsim::PinChange> changes = cogsim::TakeTxChanges();
  g_tx.insert(g_tx.end(), changes.begin(), changes.end());
  NoteCogRecords(c);
  ReadTx(c);
}

// A host byte that reaches the launched program: its 8N1 frame on pin 31,
// ending at its due time (after the frame before it, and never in the past
// of the cogs).
void ToCogs(std::uint8_t byte, double dueMs, double rate) {
  Contact& c = Current();
  const double bit = CogMhz() * 1e6 / rate;
  const auto frame = static_cast<std::uint64_t>(std::llround(10 * bit));
  std::uint64_t end = ClockAt(dueMs);
  std::uint64_t start = end > frame ? end - frame : 0;
  start = std::max({start, g_rxFree, cogsim::Now() + 1});
  RunCogsTo(start - 1);
  if (c.Exchanges.empty() || !c.Exchanges.back().Replies.empty() || c.Exchanges.back().Rate != rate)
    c.Exchanges.push_back(Exchange{MsAt(start), rate, 0, {}});
  ++c.Exchanges.back().HostBytes;
  ++c.BytesReceived;
  if (c.FaultsActive) {
    const std::vector<std::uint64_t>& hits = g_faults.CorruptProgramBytes;
    if (std::find(hits.begin(), hits.end(), ++g_programBytes) != hits.end()) byte ^= 1;
  }
  c.LastByteMs = dueMs;
  if (c.LineRates.empty() || c.LineRates.back() != rate) c.LineRates.push_back(rate);
  g_txRate = rate;
  bool level = true;
  for (int k = 0; k < 10; ++k) {
    const bool next = k == 0 ? false : k == 9 ? true : ((byte >> (k - 1)) & 1) != 0;
    if (next != level) cogsim::SetInput(start + static_cast<std::uint64_t>(std::llround(k * bit)), next);
    level = next;
  }
  g_rxFree = start + frame;
}

// After a good checksum (and for commands 2 and 3 good EEPROM phases) the
// loader either starts the program or shuts down.
void DecideLaunch(Contact& c) {
  if (c.Command == 2) {
    c.Launch = "not launched (command 2)";
  } else if (g_chip.AcceptAnyImage || c.Pbase == static_cast<int>(LaunchPbase)) {
    c.Launched = true;
    c.Launch = "program launched";
  } else {
    c.Launch = "not launched (pbase " + Hex(static_cast<unsigned>(c.Pbase), 4, "$") + ")";
  }
}

int ReceiveEcho(double nowMs) {
  Contact& c = Current();
  AckWait& wait = c.Acks.back();
  ++wait.Echoes;
  if (nowMs < wait.ReadyMs) return -1;
  if (wait.LinedUpMs < 0) {
    wait.LinedUpMs = nowMs;
    return -1;
  }
  wait.Answered = true;
  wait.AnswerMs = nowMs;
  const bool fail = wait.Fail;
  const std::size_t done = c.Acks.size();
  const bool active = c.FaultsActive;
  if (fail) {
    c.State = Phase::Finished;  // a failed step ends the chip's work
  } else if (c.Command > 1 && done == 1) {
    const bool gaveUp = (active && g_faults.FailEepromProgram) || EepromTooSlow();
    BeginAck("eeprom_program", gaveUp, nowMs, gaveUp ? EepromGiveUpMs() : EepromProgramMs());
  } else if (c.Command > 1 && done == 2) {
    BeginAck("eeprom_verify", active && g_faults.FailEepromVerify, nowMs, EepromVerifyMs());
  } else {
    c.State = Phase::Finished;
    DecideLaunch(c);
    if (c.Launched) {
      c.LaunchMs = nowMs + ClocksMs(LaunchClocks);
      if (!(active && g_faults.NoCogs)) StartCogs(c, nowMs);
    }
  }
  return Send(fail ? Bit1 : Bit0);
}

// Before the image the ROM reads the handshake and the command and count;
// at a rate it cannot time it misreads them and boots from its EEPROM.
bool ReadsTheLine(double rate) {
  const double mhz = g_chip.RcFastMhz;
  if (RateVerdict(mhz, rate) != LineVerdict::Silent) return true;
  const double clocks = mhz * 1e6 / rate;
  std::string why = "line rate " + Baud(rate) + " baud ";
  char text[96];
  if (rate < LowestRatePerMhzSquared * mhz * mhz) {
    std::snprintf(text, sizeof text, "is below the lowest the loader takes at %g MHz (about %.0f)", mhz,
                  LowestRatePerMhzSquared * mhz * mhz);
  } else {
    std::snprintf(text, sizeof text, "leaves %.1f clocks a bit at %g MHz, under %.1f", clocks, mhz,
                  SilentClocksPerBit);
  }
  FallSilent(Phase::Booted, why + text + ": the loader misread the host's bytes and booted from its EEPROM");
  return false;
}

int Dispatch(std::uint8_t byte, double nowMs, double rate) {
  Contact& c = Current();
  switch (c.State) {
    case Phase::AwaitSync:
    case Phase::Handshake:
    case Phase::Replying:
    case Phase::Command:
    case Phase::Count:
      if (!ReadsTheLine(rate)) return -1;
      break;
    default:
      break;
  }
  switch (c.State) {
    case Phase::AwaitSync:
      if (byte != Echo) {
        Reject("expected 0xF9 to begin the handshake, got " + Hex2(byte));
        return -1;
      }
      c.State = Phase::Handshake;
      g_lfsr = LfsrSeed;
      g_bitsReceived = 0;
      return -1;
    case Phase::Handshake: {
      const int expected = IterateLfsr(g_lfsr);
      if (byte != (Bit0 | expected)) {
        Reject("handshake bit " + std::to_string(g_bitsReceived + 1) + ": expected " + Hex2(Bit0 | expected) +
               ", got " + Hex2(byte));
        return -1;
      }
      ++c.HandshakeBitsOk;
      if (++g_bitsReceived == HandshakeBits) c.State = Phase::Replying;
      return -1;
    }
    case Phase::Replying: {
      if (byte != Echo) {
        Reject("expected 0xF9 while answering the handshake, got " + Hex2(byte));
        return -1;
      }
      const int position = g_replyPos + 1;
      int bit = 0;
      if (position <= HandshakeBits) {
        bit = IterateLfsr(g_lfsr);
      } else {
        bit = (g_faults.Version >> (position - HandshakeBits - 1)) & 1;
      }
      if (position == HandshakeBits + VersionBits) {
        c.VersionSent = true;
        c.HandshakeDoneMs = nowMs;
        BeginLong(Phase::Command);
      }
      return Send(static_cast<std::uint8_t>(Bit0 | bit));
    }
    case Phase::Command:
    case Phase::Count:
    case Phase::Longs:
      return ReceiveLongByte(byte, nowMs, rate);
    case Phase::Ack:
      if (byte != Echo) {
        Reject("expected an echo byte 0xF9 while waiting to acknowledge, got " + Hex2(byte));
        return -1;
      }
      return ReceiveEcho(nowMs);
    case Phase::Finished:
    case Phase::Booted:
    case Phase::ZeroFill:
    case Phase::Rejected:
    case Phase::HungUp:
      ++c.IgnoredBytes;
      return -1;
  }
  return -1;
}

// The replies still waiting for the line belong to a contact that is over.
void DropReplies(Contact& old) {
  old.RepliesLostAtReset += g_outbox.size();
  g_outbox.clear();
}

void PutLong(std::vector<std::uint8_t>& bytes, std::uint32_t at, std::uint32_t value) {
  for (std::uint32_t b = 0; b < 4; ++b) bytes[at + b] = static_cast<std::uint8_t>(value >> (8 * b));
}

void AppendJsonString(std::string& out, const std::string& text) {
  out += '"';
  for (char ch : text) {
    if (ch == '"' || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (static_cast<unsigned char>(ch) < 0x20) {
      char esc[8];
      std::snprintf(esc, sizeof esc, "\\u%04x", static_cast<unsigned>(ch));
      out += esc;
    } else {
      out += ch;
    }
  }
  out += '"';
}

std::string Ms(double ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", ms);
  return text;
}

std::string Field(const char* name) { return std::string("\"") + name + "\":"; }

std::string Bool(bool value) { return value ? "true" : "false"; }

std::string LagFields(const Lag& lag) {
  return Field("lag_ms_max") + Ms(lag.MaxMs) + "," + Field("lag_ms_mean") + Ms(MeanMs(lag)) + "," +
         Field("lag_samples") + std::to_string(lag.Count);
}

std::string Text(const char* name, const std::string& value) {
  std::string out = "," + Field(name);
  AppendJsonString(out, value);
  return out;
}

const char* AckTitle(const std::string& name) {
  if (name == "ram") return "RAM checksum";
  if (name == "eeprom_program") return "EEPROM programming";
  return "EEPROM verify";
}

std::string AckOutcome(const Contact& c, const AckWait& wait) {
  if (!wait.Answered) return " not answered";
  if (wait.Name == "ram" && c.Checksum == "bad") {
    return " failed (bytes sum to " + Hex(static_cast<unsigned>(c.RamSum), 2, "$") + ")";
  }
  if (wait.Fail) return " failed";
  if (wait.Name == "ram" && c.Checksum == "not checked") return " ok (any image accepted)";
  return " ok";
}

}  // namespace

void Configure(const Faults& faults, const Chip& chip) {
  g_faults = faults;
  g_chip = chip;
}

const Faults& Configuration() { return g_faults; }

void Reset() {
  g_contacts.clear();
  g_cogs = false;
  g_replyPos = 0;
  g_inbox.clear();
  g_outbox.clear();
  g_lastInDueMs = g_lastOutDueMs = -1e18;
  g_lag = Lag{};
  g_rng = g_chip.Seed;
}

void StartContact(double nowMs, const std::string& cause) {
  if (!g_contacts.empty()) {
    const Contact& c = Current();
    if (c.State == Phase::AwaitSync && c.BytesReceived == 0) return;
  }
  g_cogs = false;  // a reset stops every cog
  Contact c;
  c.Number = static_cast<int>(g_contacts.size()) + 1;
  c.Cause = cause;
  c.StartMs = nowMs;
  c.LastByteMs = nowMs;
  c.FaultsActive = g_faults.OnlyContact == 0 || g_faults.OnlyContact == c.Number;
  g_contacts.push_back(std::move(c));
  g_lfsr = LfsrSeed;
  g_bitsReceived = 0;
  g_replyPos = 0;
  g_longByte = 0;
  g_longValue = 0;
}

int Receive(std::uint8_t byte, double nowMs, double rate) {
  // Powered up and never reset, the chip is in its boot loader, waiting
  // for a host; that is the only time a byte begins a contact.
  if (g_contacts.empty() && byte == Echo) StartContact(nowMs, "power-on");
  if (g_contacts.empty()) return -1;  // noise before the first reset
  Contact& c = Current();
  if (c.State == Phase::HungUp) {
    ++c.IgnoredBytes;
    return -1;
  }
  ++c.BytesReceived;
  c.LastByteMs = nowMs;
  if (c.FirstByteMs < 0) {
    c.FirstByteMs = nowMs;
    c.LineRate = rate;
  }
  if (c.LineRates.empty() || c.LineRates.back() != rate) c.LineRates.push_back(rate);
  int reply = Dispatch(byte, nowMs, rate);
  if (c.FaultsActive && g_faults.HangUpAfter != 0 && c.BytesReceived >= g_faults.HangUpAfter) {
    c.HungUp = true;
    c.State = Phase::HungUp;
    reply = -1;
  }
  return reply;
}

bool HangUpDue() { return !g_contacts.empty() && Current().State == Phase::HungUp; }

Phase CurrentPhase() { return g_contacts.empty() ? Phase::Finished : Current().State; }

const std::vector<Contact>& Contacts() { return g_contacts; }

// ---- The line rate ----

double ByteMs(double rate) { return 10.0 * 1000.0 / rate; }

LineVerdict RateVerdict(double mhz, double rate) {
  if (!(rate >= LowestRatePerMhzSquared * mhz * mhz)) return LineVerdict::Silent;
  const double clocks = mhz * 1e6 / rate;
  if (clocks < SilentClocksPerBit) return LineVerdict::Silent;
  if (clocks < CleanClocksPerBit) return LineVerdict::Corrupting;
  return LineVerdict::Clean;
}

double CorruptionChance(double mhz, double rate) {
  switch (RateVerdict(mhz, rate)) {
    case LineVerdict::Clean: return 0;
    case LineVerdict::Silent: return 1;
    case LineVerdict::Corrupting: break;
  }
  const double clocks = mhz * 1e6 / rate;
  return MostCorruptionChance * (CleanClocksPerBit - clocks) / (CleanClocksPerBit - SilentClocksPerBit);
}

const char* VerdictName(LineVerdict verdict) {
  switch (verdict) {
    case LineVerdict::Clean: return "clean";
    case LineVerdict::Corrupting: return "corrupting";
    case LineVerdict::Silent: return "silent";
  }
  return "?";
}

// ---- The line ----

namespace {

void CountLag(Lag& lag, double ms) {
  lag.MaxMs = std::max(lag.MaxMs, ms);
  lag.SumMs += ms;
  ++lag.Count;
}

// Something was taken or sent `lateMs` after the line had it due.
void Late(double lateMs) {
  const double ms = std::max(0.0, lateMs);
  CountLag(g_lag, ms);
  if (!g_contacts.empty()) CountLag(Current().LineLag, ms);
}

}  // namespace

void PaceLine(bool paced) { g_paced = paced; }

void FromHost(std::uint8_t byte, double atMs, double rate) {
  if (!(rate >= 1)) {
    if (!g_contacts.empty()) ++Current().IgnoredBytes;
    return;
  }
  double due = atMs;
  if (g_paced) {
    due = std::max(atMs, g_lastInDueMs) + ByteMs(rate);
    g_lastInDueMs = due;
  }
  g_inbox.push_back(InFlight{byte, due, rate});
}

std::size_t HostBytesWaiting() { return g_inbox.size(); }

void ResetLine(double nowMs, const std::string& cause, std::uint64_t lostOnTheWay) {
  if (!g_contacts.empty()) {
    Current().LostAtReset += g_inbox.size() + lostOnTheWay;
    DropReplies(Current());
  }
  g_inbox.clear();
  g_outbox.clear();
  g_lastInDueMs = g_lastOutDueMs = nowMs;
  StartContact(nowMs, cause);
}

void RunLine(double nowMs, bool drain) {
  while (!g_inbox.empty()) {
    const InFlight in = g_inbox.front();
    if (!drain && in.DueMs > nowMs) return;
    g_inbox.pop_front();
    if (g_cogs) {
      ToCogs(in.Byte, in.DueMs, in.Rate);
      if (nowMs >= in.DueMs) Late(nowMs - in.DueMs);
      continue;
    }
    const int reply = Receive(in.Byte, in.DueMs, in.Rate);
    if (nowMs >= in.DueMs) Late(nowMs - in.DueMs);
    if (HangUpDue()) return;
    if (reply < 0) continue;
    double due = in.DueMs;
    if (g_paced) {
      due = std::max(in.DueMs, g_lastOutDueMs) + ByteMs(in.Rate);
      g_lastOutDueMs = due;
    }
    g_outbox.push_back(InFlight{static_cast<std::uint8_t>(reply), due, in.Rate});
  }
}

std::size_t RepliesDue(double nowMs, std::uint8_t* out, std::size_t max) {
  std::size_t n = 0;
  for (const InFlight& reply : g_outbox) {
    if (n == max || reply.DueMs > nowMs) break;
    out[n++] = reply.Byte;
  }
  return n;
}

void RepliesSent(std::size_t count, double nowMs) {
  for (; count > 0 && !g_outbox.empty(); --count) {
    Late(nowMs - g_outbox.front().DueMs);
    g_outbox.pop_front();
  }
}

double NextDueMs(bool replies) {
  double next = std::numeric_limits<double>::max();
  if (!g_inbox.empty()) next = g_inbox.front().DueMs;
  if (replies && !g_outbox.empty()) next = std::min(next, g_outbox.front().DueMs);
  return next;
}

void RunCogs(double nowMs) {
  if (g_cogs && !g_contacts.empty()) RunCogsTo(ClockAt(nowMs));
}

bool CogsRunning() { return g_cogs; }

void SettleCogs(double limitMs) {
  if (!g_cogs || g_contacts.empty()) return;
  const std::uint64_t limit = ClockAt(limitMs);
  for (std::uint64_t next = cogsim::NextEventClock(); next != cogsim::Never && next <= limit;
       next = cogsim::NextEventClock())
    RunCogsTo(next);
}

double NextCogEventMs() {
  if (!g_cogs) return std::numeric_limits<double>::max();
  // A cog waiting for the host's byte acts once the byte's edges have come:
  // run them all when the last frame fed to pin 31 has passed.
  std::uint64_t next = std::min(cogsim::NextEventClock(), cogsim::LastInputClock());
  // A frame begun on pin 30 is a reply once its stop bit has passed, whether
  // or not a cog does anything more by then (after its stop bit, a sender
  // usually waits for the host). Once ReadTx has run, a change still queued
  // is the start edge of a frame that ends later.
  if (!g_tx.empty()) {
    const double bit = CogMhz() * 1e6 / g_txRate;
    next = std::min(next, g_tx.front().Clock + static_cast<std::uint64_t>(std::llround(10 * bit)) + 1);
  }
  return next == cogsim::Never ? std::numeric_limits<double>::max() : MsAt(next);
}

const Lag& LineLag() { return g_lag; }

double MeanMs(const Lag& lag) { return lag.Count ? lag.SumMs / static_cast<double>(lag.Count) : 0; }

// ---- Images ----

std::vector<std::uint8_t> LoadedRam(const std::vector<std::uint32_t>& longs) {
  std::vector<std::uint8_t> ram(RamBytes, 0);  // the zero fill
  const std::size_t count = std::min<std::size_t>(longs.size(), RamLongs);
  for (std::size_t i = 0; i < count; ++i) PutLong(ram, static_cast<std::uint32_t>(4 * i), longs[i]);
  // Hub addresses are 16 bits and a long goes to its address with the low
  // two bits cleared; $8000 up is ROM, where a write changes nothing (so a
  // dbase below 8 puts the markers there).
  const std::uint32_t dbase = static_cast<std::uint32_t>(ram[10] | (ram[11] << 8));
  for (std::uint32_t below : {8u, 4u}) {
    const std::uint32_t at = (dbase - below) & 0xFFFCu;
    if (at < RamBytes) PutLong(ram, at, StackMarker);
  }
  return ram;
}

std::string RamHash(const std::vector<std::uint8_t>& ram) {
  std::uint64_t hash = 0xCBF29CE484222325ull;
  for (std::uint8_t byte : ram) hash = (hash ^ byte) * 0x100000001B3ull;
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(hash));
  return text;
}

int ByteSum(const std::vector<std::uint8_t>& ram) {
  unsigned sum = 0;
  for (std::uint8_t byte : ram) sum += byte;
  return static_cast<int>(sum & 0xFFu);
}

int ImageWord(const std::vector<std::uint32_t>& longs, std::uint32_t byteOffset) {
  int word = 0;
  for (std::uint32_t b = 0; b < 2; ++b) {
    const std::uint32_t at = byteOffset + b;
    if (at / 4 < longs.size()) word |= static_cast<int>((longs[at / 4] >> (8 * (at % 4))) & 0xFFu) << (8 * b);
  }
  return word;
}

// The sample image, `count` longs:
//   $0000  clock frequency 12,000,000, the RC oscillator's nominal rate
//   $0004  clock mode 0 (RCFAST); $0005 the checksum byte
//   $0006  pbase $0010; $0008 vbase; $000A dbase = vbase + 8;
//   $000C  pcurr $0018; $000E dcurr = dbase + 4
//   $0010  the program object, 3 longs
//   $001C  a table that pads the image to `count` longs; nothing refers to it
// vbase is the image's end, where its variables would begin; with none, the
// loader's two $FFF9FFFF longs fill the 8 bytes from vbase up to dbase, the
// first frame of the stack, and dcurr points past it. An image too long to
// leave those 12 bytes in RAM keeps vbase at $7FF0: there the loader
// overwrites the table's last longs, and the checksum covers what RAM holds
// then, like any other.
//
// The program object is meant as the smallest top object the interpreter
// that the loader launches can run: a header long (the object's length in
// bytes, 12; its method count plus one, 2; no child objects), one method
// entry (code at pbase + 8, no locals), and the method's code, meant as a
// relative jump back onto itself ($04 $7E) so that the program loops for
// ever, then two bytes of padding. chipsim never runs these bytes and they
// have not been tried on a chip; they only have to look like a program to
// whoever reads the listing.
//
// The table mixes small values, values with the top bit set and every byte
// lane, so that a fault in the line encoding shows.
std::vector<std::uint32_t> SampleImage(std::uint32_t count, bool wrongChecksum) {
  if (count < SampleMinLongs || count > RamLongs) return {};
  std::vector<std::uint32_t> image(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    switch (i % 4) {
      case 0: image[i] = i; break;
      case 1: image[i] = 0xC0DE0000u | (i & 0xFFFFu); break;
      case 2: image[i] = ~i; break;
      default: image[i] = i * 2654435761u; break;
    }
  }
  const std::uint32_t vbase = std::min<std::uint32_t>(4 * count, RamBytes - 16);
  const std::uint32_t dbase = vbase + 8;
  const std::uint32_t header[] = {SampleClockHz, LaunchPbase << 16, vbase | (dbase << 16),
                                  0x0018u | ((dbase + 4) << 16)};
  const std::uint32_t program[] = {12u | (2u << 16), 0x0008u, 0x7E04u};
  std::copy(std::begin(header), std::end(header), image.begin());
  std::copy(std::begin(program), std::end(program), image.begin() + 4);
  // The checksum byte makes the loader's byte sum come out at 0.
  const unsigned sum = static_cast<unsigned>(ByteSum(LoadedRam(image)));
  const unsigned checksum = (0x100u - sum + (wrongChecksum ? 1u : 0u)) & 0xFFu;
  image[1] |= checksum << 8;
  return image;
}

// ---- Wire format ----

int IterateLfsr(std::uint8_t& lfsr) {
  const int result = lfsr & 1;
  const int feedback = ((lfsr >> 7) ^ (lfsr >> 5) ^ (lfsr >> 4) ^ (lfsr >> 1)) & 1;
  lfsr = static_cast<std::uint8_t>((lfsr << 1) | feedback);
  return result;
}

std::vector<std::uint8_t> HostHandshake() {
  std::vector<std::uint8_t> bytes{Echo};
  std::uint8_t lfsr = LfsrSeed;
  for (int i = 0; i < HandshakeBits; ++i) bytes.push_back(static_cast<std::uint8_t>(Bit0 | IterateLfsr(lfsr)));
  bytes.insert(bytes.end(), HandshakeBits + VersionBits, Echo);
  return bytes;
}

std::vector<std::uint8_t> HandshakeAnswer(std::uint8_t version) {
  std::uint8_t lfsr = LfsrSeed;
  for (int i = 0; i < HandshakeBits; ++i) IterateLfsr(lfsr);
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < HandshakeBits; ++i) bytes.push_back(static_cast<std::uint8_t>(Bit0 | IterateLfsr(lfsr)));
  for (int i = 0; i < VersionBits; ++i) bytes.push_back(static_cast<std::uint8_t>(Bit0 | ((version >> i) & 1)));
  return bytes;
}

std::vector<std::uint8_t> EncodeLong(std::uint32_t value) {
  std::vector<std::uint8_t> bytes;
  for (int pass = 0; pass < 11; ++pass) {
    std::uint32_t byte = 0x92 | (value & 1) | ((value & 2) << 2) | ((value & 4) << 4);
    if (pass == 10) byte |= 0x60;
    bytes.push_back(static_cast<std::uint8_t>(byte));
    value >>= 3;
  }
  return bytes;
}

std::vector<std::uint8_t> EncodeLongs(const std::vector<std::uint32_t>& values) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t value : values) {
    const std::vector<std::uint8_t> one = EncodeLong(value);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

bool DecodeLongByte(int index, std::uint8_t byte, std::uint32_t& bits) {
  // Fixed bits: bytes 1..10 are 1?01?01? (mask 0xB6 -> 0x92), byte 11 is
  // 1111?01? (mask 0xF6 -> 0xF2); the last byte carries no third bit.
  if (index < 10) {
    if ((byte & 0xB6) != 0x92) return false;
    bits = (byte & 1u) | ((byte >> 2) & 2u) | ((byte >> 4) & 4u);
  } else {
    if ((byte & 0xF6) != 0xF2) return false;
    bits = (byte & 1u) | ((byte >> 2) & 2u);
  }
  return true;
}

const char* PhaseName(Phase phase) {
  switch (phase) {
    case Phase::AwaitSync: return "await_sync";
    case Phase::Handshake: return "handshake";
    case Phase::Replying: return "replying";
    case Phase::Command: return "command";
    case Phase::Count: return "count";
    case Phase::Longs: return "longs";
    case Phase::Ack: return "ack";
    case Phase::Finished: return "finished";
    case Phase::Booted: return "booted_from_eeprom";
    case Phase::ZeroFill: return "zero_fill";
    case Phase::Rejected: return "rejected";
    case Phase::HungUp: return "hung_up";
  }
  return "?";
}

std::string Summary(const Contact& c) {
  std::string text = "contact " + std::to_string(c.Number) + ": ";
  if (c.Command < 0) {
    text += c.VersionSent ? "handshake answered, no command" : "no complete handshake";
    text += " (" + std::to_string(c.BytesReceived) + " bytes received)";
  } else if (c.Command == 0) {
    text += "command 0 (detection), version " + std::to_string(g_faults.Version) + " sent";
  } else {
    text += "command " + std::to_string(c.Command) + ", " + std::to_string(c.Longs.size()) + " longs received";
    if (c.Count >= 0 && static_cast<std::int64_t>(c.Longs.size()) != c.Count) {
      text += " of " + std::to_string(c.Count);
    }
    if (!c.CorruptedLongs.empty()) {
      text += " (" + std::to_string(c.CorruptedLongs.size()) + " corrupted at " + Baud(c.LineRate) + " baud)";
    }
    for (const AckWait& wait : c.Acks) text += std::string(", ") + AckTitle(wait.Name) + AckOutcome(c, wait);
    if (!c.Launch.empty()) text += ", " + c.Launch;
    if (c.ProgramStartedMs >= 0) {
      char sum[8];
      std::snprintf(sum, sizeof sum, "$%02X", static_cast<unsigned>(c.RamSumAtStart));
      text += "; it started a program of its own (" + std::to_string(c.Exchanges.size()) +
              " exchanges with the host, RAM sum " + sum + ")";
    }
  }
  if (!c.Silence.empty()) text += "; silent: " + c.Silence;
  if (!c.Rejection.empty()) text += "; rejected: " + c.Rejection;
  if (c.HungUp) text += "; hung up after " + std::to_string(c.BytesReceived) + " bytes";
  return text;
}

std::string RecordJson(double nowMs) {
  std::string out = "{\n";
  out += "  " + Field("now_ms") + Ms(nowMs) + ",\n";
  out += "  " + Field("version") + std::to_string(g_faults.Version) + ",\n";
  out += "  " + Field("rcfast_mhz") + Ms(g_chip.RcFastMhz) + ",\n";
  out += "  " + Field("eeprom_write_ms") + Ms(g_chip.EepromWriteMs) + ",\n";
  out += "  " + Field("ack_delay_ms") + Ms(g_chip.AckDelayMs) + ",\n";
  out += "  " + Field("accept_any_image") + Bool(g_chip.AcceptAnyImage) + ",\n";
  out += "  " + Field("seed") + std::to_string(g_chip.Seed) + ",\n";
  out += "  " + Field("paced") + Bool(g_paced) + ",\n";
  out += "  " + LagFields(g_lag) + ",\n";
  out += "  " + Field("contacts") + "[";
  bool firstContact = true;
  for (const Contact& c : g_contacts) {
    out += firstContact ? "\n    {" : ",\n    {";
    firstContact = false;
    out += Field("number") + std::to_string(c.Number);
    out += Text("cause", c.Cause);
    out += "," + Field("start_ms") + Ms(c.StartMs);
    out += "," + Field("first_byte_ms") + Ms(c.FirstByteMs);
    out += "," + Field("last_byte_ms") + Ms(c.LastByteMs);
    out += "," + Field("handshake_done_ms") + Ms(c.HandshakeDoneMs);
    out += "," + Field("line_rate") + Baud(c.LineRate);
    out += "," + Field("line_rates") + "[";
    for (std::size_t i = 0; i < c.LineRates.size(); ++i) out += (i ? "," : "") + Baud(c.LineRates[i]);
    out += "]";
    out += Text("rate_verdict", c.FirstByteMs < 0 ? "" : VerdictName(RateVerdict(g_chip.RcFastMhz, c.LineRate)));
    out += "," + LagFields(c.LineLag);
    out += "," + Field("bytes_received") + std::to_string(c.BytesReceived);
    out += "," + Field("handshake_bits_ok") + std::to_string(c.HandshakeBitsOk);
    out += "," + Field("replies_sent") + std::to_string(c.RepliesSent);
    out += "," + Field("version_sent") + Bool(c.VersionSent);
    out += "," + Field("command") + std::to_string(c.Command);
    out += "," + Field("count") + std::to_string(c.Count);
    out += "," + Field("first_long_ms") + Ms(c.FirstLongMs);
    out += "," + Field("last_long_ms") + Ms(c.LastLongMs);
    out += "," + Field("ram_sum") + std::to_string(c.RamSum);
    out += "," + Field("pbase") + std::to_string(c.Pbase);
    out += "," + Field("dbase") + std::to_string(c.Dbase);
    out += Text("checksum", c.Checksum);
    out += "," + Field("launched") + Bool(c.Launched);
    out += Text("launch", c.Launch);
    out += "," + Field("launch_ms") + Ms(c.LaunchMs);
    out += "," + Field("acks") + "[";
    for (std::size_t i = 0; i < c.Acks.size(); ++i) {
      const AckWait& w = c.Acks[i];
      out += i ? ",{" : "{";
      out += Field("name");
      AppendJsonString(out, w.Name);
      out += "," + Field("fail") + Bool(w.Fail);
      out += "," + Field("echoes") + std::to_string(w.Echoes);
      out += "," + Field("answered") + Bool(w.Answered);
      out += "," + Field("start_ms") + Ms(w.StartMs);
      out += "," + Field("ready_ms") + Ms(w.ReadyMs);
      out += "," + Field("lined_up_ms") + Ms(w.LinedUpMs);
      out += "," + Field("answer_ms") + Ms(w.AnswerMs);
      out += "}";
    }
    out += "]";
    out += "," + Field("ignored_bytes") + std::to_string(c.IgnoredBytes);
    out += Text("silence", c.Silence);
    out += Text("rejection", c.Rejection);
    out += "," + Field("lost_at_reset") + std::to_string(c.LostAtReset);
    out += "," + Field("replies_lost_at_reset") + std::to_string(c.RepliesLostAtReset);
    out += "," + Field("hung_up") + Bool(c.HungUp);
    out += "," + Field("faults_active") + Bool(c.FaultsActive);
    out += Text("state", PhaseName(c.State));
    out += "," + Field("corrupted_longs") + "[";
    for (std::size_t i = 0; i < c.CorruptedLongs.size(); ++i) {
      out += (i ? ",{" : "{") + Field("index") + std::to_string(c.CorruptedLongs[i].Index) + "," + Field("bit") +
             std::to_string(c.CorruptedLongs[i].Bit) + "}";
    }
    out += "]";
    out += "," + Field("cog_events") + "[";
    for (std::size_t i = 0; i < c.CogEvents.size(); ++i) {
      out += (i ? ",{" : "{") + Field("ms") + Ms(c.CogEvents[i].AtMs);
      out += Text("text", c.CogEvents[i].Text) + "}";
    }
    out += "]";
    out += "," + Field("exchanges") + "[";
    for (std::size_t i = 0; i < c.Exchanges.size(); ++i) {
      const Exchange& e = c.Exchanges[i];
      out += (i ? ",{" : "{") + Field("start_ms") + Ms(e.StartMs) + "," + Field("rate") + Baud(e.Rate) + "," +
             Field("host_bytes") + std::to_string(e.HostBytes) + "," + Field("replies") + "[";
      for (std::size_t j = 0; j < e.Replies.size(); ++j) out += (j ? "," : "") + std::to_string(e.Replies[j]);
      out += "]}";
    }
    out += "]";
    out += "," + Field("program_started_ms") + Ms(c.ProgramStartedMs);
    out += Text("ram_at_start", c.RamAtStart);
    out += "," + Field("ram_sum_at_start") + std::to_string(c.RamSumAtStart);
    out += "," + Field("clock_at_start") + std::to_string(c.ClockAtStart);
    out += "," + Field("longs") + "[";
    for (std::size_t i = 0; i < c.Longs.size(); ++i) {
      if (i) out += (i % 16) ? "," : ",\n      ";
      out += std::to_string(c.Longs[i]);
    }
    out += "]}";
  }
  out += firstContact ? "]\n}\n" : "\n  ]\n}\n";
  return out;
}

}  // namespace chipmodel
