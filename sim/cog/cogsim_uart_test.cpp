// Serial programs on the emulated cogs: receivers fed with 8N1 frames on pin
// 31, stamped in clocks, in chunks as chipsim feeds the host's bytes; and a
// transmitter whose pin-30 changes decode back to the bytes it sent.
#include "cogkit.h"
#include "cogsim.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using namespace cogkit;

constexpr std::uint16_t CodeAt = 0x0800;
constexpr std::uint16_t Buffer = 0x2000;

std::vector<std::uint8_t> AllByteValues() {
  std::vector<std::uint8_t> bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
  bytes.insert(bytes.end(), {0x00, 0xFF, 0x55, 0xAA, 0x80, 0x01, 0xF9, 0xFE});
  return bytes;
}

std::vector<std::uint8_t> HubBytes(std::uint16_t from, std::size_t count) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0; i < count; ++i) bytes.push_back(cogsim::ReadByte(static_cast<std::uint16_t>(from + i)));
  return bytes;
}

std::string Rate(double mhz, double baud) {
  return std::to_string(static_cast<int>(baud)) + " baud at " + std::to_string(static_cast<int>(mhz)) + " MHz";
}

// One cog stores each byte it receives. The stream goes in chunks of 16
// frames, the input known up to just before the next chunk; the idle gap
// after each frame ranges over 0..gap bits.
TEST(CogUart, OneCogReceivesEveryByte) {
  struct Row { double Mhz, Baud, Gap; };
  for (const Row row : {Row{12, 115200, 0}, Row{12, 115200, 2.5}, Row{8, 115200, 0.3}, Row{20, 230400, 0}}) {
    SCOPED_TRACE(Rate(row.Mhz, row.Baud) + ", gaps up to " + std::to_string(row.Gap) + " bits");
    const double bit = row.Mhz * 1e6 / row.Baud;
    ASSERT_TRUE(cogsim::Reset(row.Mhz));
    Place(CodeAt, ByteReceiver(static_cast<unsigned>(bit)));
    ASSERT_EQ(cogsim::StartCog(0, CodeAt, Buffer), 0);
    const std::vector<std::uint8_t> bytes = AllByteValues();
    std::uint64_t clock = 20000;
    cogsim::Run(clock - 1);
    for (std::size_t i = 0; i < bytes.size(); i += 16) {
      std::vector<std::uint8_t> chunk(bytes.begin() + static_cast<std::ptrdiff_t>(i),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(std::min(i + 16, bytes.size())));
      for (std::size_t k = 0; k < chunk.size(); ++k) {
        const double gap = row.Gap * static_cast<double>((i + k) % 7) / 6.0;
        clock = SendSerial(clock, bit, {chunk[k]}, gap);
      }
      cogsim::Run(clock - 1);
    }
    cogsim::Run(clock + 2000);
    EXPECT_EQ(HubBytes(Buffer, bytes.size()), bytes);
    EXPECT_EQ(cogsim::ReadByte(static_cast<std::uint16_t>(Buffer + bytes.size())), 0);
    EXPECT_EQ(cogsim::CogState(0).Mode, cogsim::CogMode::Waiting);  // for the next start bit
    EXPECT_EQ(cogsim::NextEventClock(), cogsim::Never);
    EXPECT_TRUE(cogsim::TakeRecords().size() == 1);
  }
}

// The emulator never runs past the input it was told: a frame known only up
// to its middle is not stored until the rest is known.
TEST(CogUart, NothingRunsPastTheKnownInput) {
  const double bit = 12e6 / 115200;
  ASSERT_TRUE(cogsim::Reset(12));
  Place(CodeAt, ByteReceiver(static_cast<unsigned>(bit)));
  ASSERT_EQ(cogsim::StartCog(0, CodeAt, Buffer), 0);
  cogsim::Run(19999);
  const std::uint64_t end = SendSerial(20000, bit, {0xA7});
  cogsim::Run(20000 + static_cast<std::uint64_t>(5 * bit));
  EXPECT_EQ(cogsim::Now(), 20000 + static_cast<std::uint64_t>(5 * bit));
  EXPECT_EQ(cogsim::ReadByte(Buffer), 0);
  EXPECT_GE(cogsim::CogState(0).Pc, 5);  // in the bit loop
  EXPECT_LE(cogsim::CogState(0).Pc, 8);
  cogsim::Run(end + 100);
  EXPECT_EQ(cogsim::ReadByte(Buffer), 0xA7);
  // The past cannot change.
  EXPECT_FALSE(cogsim::SetInput(end, false));
  EXPECT_TRUE(cogsim::SetInput(end + 101, false));
  EXPECT_FALSE(cogsim::SetInput(end + 101, true));
}

// Two cogs take turns by long: the first takes longs 0, 2, 4, ..., the second
// 1, 3, 5, ...; between them every long of a back-to-back stream arrives.
TEST(CogUart, TwoCogsTakeTurnsByLong) {
  struct Row { double Mhz, Baud; };
  for (const Row row : {Row{20, 1000000}, Row{12, 460800}, Row{12, 115200}}) {
    SCOPED_TRACE(Rate(row.Mhz, row.Baud));
    const double bit = row.Mhz * 1e6 / row.Baud;
    ASSERT_TRUE(cogsim::Reset(row.Mhz));
    Place(CodeAt, LongReceiverPair(static_cast<unsigned>(std::lround(bit)), Buffer));
    ASSERT_EQ(cogsim::StartCog(3, CodeAt, Buffer), 3);
    ASSERT_EQ(cogsim::StartCog(6, CodeAt, Buffer + 4), 6);
    std::vector<std::uint32_t> longs;
    std::vector<std::uint8_t> bytes;
    std::uint32_t value = 0x9E3779B9;
    for (int i = 0; i < 96; ++i) {
      value = value * 2654435761u + 12345u;
      longs.push_back(i == 0 ? 0xFFFFFFFF : i == 1 ? 0 : value);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(longs.back() >> (8 * b)));
    }
    cogsim::Run(19999);
    const std::uint64_t end = SendSerial(20000, bit, bytes);
    cogsim::Run(end + 4000);
    for (std::size_t i = 0; i < longs.size(); ++i)
      EXPECT_EQ(cogsim::ReadLong(static_cast<std::uint16_t>(Buffer + 4 * i)), longs[i]) << "long " << i;
    // Each cog's pointer went on by 8 for each of its 48 longs.
    EXPECT_EQ(cogsim::CogState(3).Ram[0x1E7], Buffer + 8u * 48);
    EXPECT_EQ(cogsim::CogState(6).Ram[0x1E7], Buffer + 4u + 8u * 48);
  }
}

// The transmitter's pin-30 changes decode to the bytes it was given, every
// edge on the bit clock, and the line is left idle high when its cog stops.
TEST(CogUart, TransmitterSendsTheBytes) {
  for (unsigned bit : {104u, 69u}) {
    SCOPED_TRACE(bit);
    ASSERT_TRUE(cogsim::Reset(12));
    const std::string text = "chipfeed";
    std::vector<std::uint8_t> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), {0x00, 0xFF, 0x55, 0x80, 0x01});
    cogsim::WriteLong(Buffer, static_cast<std::uint32_t>(bytes.size()));
    for (std::size_t i = 0; i < bytes.size(); ++i)
      cogsim::WriteByte(static_cast<std::uint16_t>(Buffer + 4 + i), bytes[i]);
    Place(CodeAt, Transmitter(bit));
    ASSERT_EQ(cogsim::StartCog(2, CodeAt, Buffer), 2);
    cogsim::Run(8300);
    EXPECT_TRUE(cogsim::TakeTxChanges().empty());  // driven high, as the pull-up held it
    cogsim::Run(8300 + 20 * bit * bytes.size());
    const std::vector<cogsim::PinChange> changes = cogsim::TakeTxChanges();
    EXPECT_EQ(DecodeSerial(changes, bit), bytes);
    ASSERT_FALSE(changes.empty());
    for (const cogsim::PinChange& change : changes)
      EXPECT_EQ((change.Clock - changes.front().Clock) % bit, 0u) << "edge at " << change.Clock;
    EXPECT_TRUE(changes.back().Level);
    EXPECT_EQ(cogsim::CogState(2).Mode, cogsim::CogMode::Stopped);
    EXPECT_TRUE(cogsim::Pins() >> cogsim::TxPin & 1u);
  }
}

}  // namespace
