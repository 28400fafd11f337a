// Test and benchmark support for the cog emulator. See cogkit.h.
#include "cogkit.h"

#include <cmath>
#include <stdexcept>
#include <string>

namespace cogkit {

using cogsim::RegCnt;
using cogsim::RegDira;
using cogsim::RegIna;
using cogsim::RegOuta;
using cogsim::RegPar;

std::vector<std::uint32_t> Program(std::initializer_list<std::uint32_t> code,
                                   std::initializer_list<std::pair<unsigned, std::uint32_t>> registers) {
  std::vector<std::uint32_t> image(cogsim::LoadedLongs, 0);
  std::size_t at = 0;
  for (std::uint32_t word : code) image.at(at++) = word;
  for (const auto& [address, value] : registers) image.at(address) = value;
  return image;
}

void Place(std::uint16_t address, const std::vector<std::uint32_t>& longs) {
  for (std::uint32_t value : longs) {
    cogsim::WriteLong(address, value);
    address = static_cast<std::uint16_t>(address + 4);
  }
}

std::uint64_t SendSerial(std::uint64_t start, double clocksPerBit, const std::vector<std::uint8_t>& bytes,
                         double gapBits) {
  double bit = 0;  // position in the stream, in bits
  bool level = true;
  auto edge = [&](bool to) {
    if (to == level) return;
    const std::uint64_t at = start + static_cast<std::uint64_t>(std::llround(bit * clocksPerBit));
    if (!cogsim::SetInput(at, to))
      throw std::logic_error("pin 31 change at clock " + std::to_string(at) + " refused: not after the known input");
    level = to;
  };
  for (std::uint8_t byte : bytes) {
    edge(false);
    bit += 1;
    for (int i = 0; i < 8; ++i) {
      edge(((byte >> i) & 1) != 0);
      bit += 1;
    }
    edge(true);
    bit += 1 + gapBits;
  }
  return start + static_cast<std::uint64_t>(std::llround(bit * clocksPerBit));
}

std::vector<std::uint8_t> DecodeSerial(const std::vector<cogsim::PinChange>& changes, double clocksPerBit) {
  auto levelAt = [&](double clock) {
    bool level = true;
    for (const cogsim::PinChange& change : changes) {
      if (static_cast<double>(change.Clock) > clock) break;
      level = change.Level;
    }
    return level;
  };
  std::vector<std::uint8_t> bytes;
  double after = -1;
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const double fall = static_cast<double>(changes[i].Clock);
    if (changes[i].Level || fall <= after) continue;
    unsigned byte = 0;
    for (int bit = 0; bit < 8; ++bit)
      if (levelAt(fall + (1.5 + bit) * clocksPerBit)) byte |= 1u << bit;
    if (!levelAt(fall + 9.5 * clocksPerBit)) break;
    bytes.push_back(static_cast<std::uint8_t>(byte));
    after = fall + 9.5 * clocksPerBit;
  }
  return bytes;
}

namespace {

// Registers shared by the serial programs.
constexpr unsigned Mask = 0x1E0;   // the pin's bit
constexpr unsigned Zero = 0x1E1;
constexpr unsigned Bk = 0x1E2;     // clocks per bit
constexpr unsigned Delay = 0x1E3;  // start bit seen to the first sample's waitcnt target
constexpr unsigned T = 0x1E4;
constexpr unsigned Data = 0x1E5;
constexpr unsigned Bits = 0x1E6;
constexpr unsigned Ptr = 0x1E7;
constexpr unsigned Count = 0x1E8;
constexpr unsigned SkipFirst = 0x1E9;
constexpr unsigned SkipOther = 0x1EA;
constexpr unsigned Wrap = 0x1EB;
constexpr unsigned Base = 0x1EC;
constexpr unsigned Me = 0x1ED;

// The start bit's edge is seen at clock E, the next instruction starts at E+3
// and reads CNT as E+5; a waitcnt target of E+5+delay samples INA 4 clocks
// after it. The first data bit's middle is 1.5 bits after the edge.
unsigned FirstSampleDelay(unsigned bitClocks) { return (3 * bitClocks + 1) / 2 - 9; }

}  // namespace

std::vector<std::uint32_t> ByteReceiver(unsigned bitClocks) {
  return Program(
      {
          Mov(Ptr, RegPar),           // 00
          Waitpeq(Zero, Mask),        // 01 wait: the start bit
          Mov(T, RegCnt),             // 02
          Add(T, Delay),              // 03
          Mov(Bits, 8, Imm),          // 04
          Waitcnt(T, Bk),             // 05 bit: the middle of the bit
          TestAnd(Mask, RegIna, Wc),     // 06
          Rcr(Data, 1, Imm),          // 07
          Djnz(Bits, 0x05, Imm),      // 08
          Shr(Data, 24, Imm),         // 09
          Wrbyte(Data, Ptr),          // 0A
          Add(Ptr, 1, Imm),           // 0B
          Waitpeq(Mask, Mask),        // 0C the stop bit
          Jmp(0x01, Imm),             // 0D
      },
      {{Mask, 1u << cogsim::RxPin}, {Bk, bitClocks}, {Delay, FirstSampleDelay(bitClocks)}});
}

std::vector<std::uint32_t> LongReceiverPair(unsigned bitClocks, std::uint16_t base) {
  // After the long's last stop bit the cog waits through the other cog's four
  // frames: its next start-bit wait begins in the middle of the other's last
  // stop bit. The waitcnt target t of the last data bit is E + 8.5 bits - 4
  // (E: the long's last start edge), and t + bits then; the start-bit wait's
  // first compare comes 14 clocks after the skip's target.
  const unsigned skipOther = 40 * bitClocks - 10;
  // The second cog skips the first long from its first start edge E0: its
  // start-bit wait's first compare comes 15 clocks after E0 + the skip.
  const unsigned skipFirst = (79 * bitClocks) / 2 - 15;
  return Program(
      {
          Mov(Ptr, RegPar),           // 00
          TestAnd(Ptr, 4, Imm | Wz),     // 01 the first cog of the pair ...
          Jmp(0x07, Imm, IfZ),        // 02 ... takes the first long
          Waitpeq(Zero, Mask),        // 03 the other skips it
          Mov(T, RegCnt),             // 04
          Add(T, SkipFirst),          // 05
          Waitcnt(T, 0, Imm),         // 06
          Mov(Count, 4, Imm),         // 07 long:
          Waitpeq(Zero, Mask),        // 08 byte: the start bit
          Mov(T, RegCnt),             // 09
          Add(T, Delay),              // 0A
          Mov(Bits, 8, Imm),          // 0B
          Waitcnt(T, Bk),             // 0C bit
          TestAnd(Mask, RegIna, Wc),     // 0D
          Rcr(Data, 1, Imm),          // 0E
          Djnz(Bits, 0x0C, Imm),      // 0F
          Waitpeq(Mask, Mask),        // 10 the stop bit
          Djnz(Count, 0x08, Imm),     // 11
          Wrlong(Data, Ptr),          // 12
          Add(Ptr, 8, Imm),           // 13
          And(Ptr, Wrap),             // 14
          Or(Ptr, Base),              // 15
          Add(T, SkipOther),          // 16 the other cog's long
          Waitcnt(T, 0, Imm),         // 17
          Jmp(0x07, Imm),             // 18
      },
      {{Mask, 1u << cogsim::RxPin},
       {Bk, bitClocks},
       {Delay, FirstSampleDelay(bitClocks)},
       {SkipFirst, skipFirst},
       {SkipOther, skipOther},
       {Wrap, 0x0FFFu},
       {Base, base}});
}

std::vector<std::uint32_t> Transmitter(unsigned bitClocks) {
  return Program(
      {
          Mov(Ptr, RegPar),           // 00
          Rdlong(Count, Ptr),         // 01
          Add(Ptr, 4, Imm),           // 02
          Or(RegOuta, Mask),          // 03 idle high first,
          Or(RegDira, Mask),          // 04 then drive the pin
          Mov(T, RegCnt),             // 05
          Add(T, Bk),                 // 06
          Rdbyte(Data, Ptr),          // 07 byte:
          Add(Ptr, 1, Imm),           // 08
          Or(Data, 0x100, Imm),       // 09 the stop bit
          Shl(Data, 1, Imm),          // 0A the start bit
          Mov(Bits, 10, Imm),         // 0B
          Waitcnt(T, Bk),             // 0C bit:
          Shr(Data, 1, Imm | Wc),     // 0D
          Muxc(RegOuta, Mask),        // 0E
          Djnz(Bits, 0x0C, Imm),      // 0F
          Djnz(Count, 0x07, Imm),     // 10
          Cogid(Me),                  // 11
          Cogstop(Me),                // 12
      },
      {{Mask, 1u << cogsim::TxPin}, {Bk, bitClocks}});
}

}  // namespace cogkit
