// Stage 2 on the emulated chip: its image loaded as the boot ROM loads it,
// started as the ROM starts a program, and driven by a host written here in
// chip clocks, byte by byte on the serial pins.
#include "bootlink/stage2.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "sim/chipmodel.h"
#include "sim/cog/cogkit.h"
#include "sim/cog/cogsim.h"

namespace {

using namespace bootlink;

// The host's side of the protocol, on the emulated pins.
struct Host {
  double Mhz = 12;
  uint64_t Now = 0;                        // chip clocks
  std::vector<cogsim::PinChange> Tx;      // pin 30, since the last switch of rate
};

uint64_t Ms(const Host& H, double Milliseconds) { return static_cast<uint64_t>(Milliseconds * H.Mhz * 1000); }
double BitClocks(const Host& H, double Rate) { return H.Mhz * 1e6 / Rate; }

// Sends bytes back to back from H.Now at Rate, runs the chip until they are
// out, and then for Wait more clocks; returns what came back at Rate.
std::vector<uint8_t> Exchange(Host& H, double Rate, const std::vector<uint8_t>& Bytes, uint64_t Wait) {
  uint64_t end = H.Now;
  if (!Bytes.empty()) end = cogkit::SendSerial(H.Now + 1, BitClocks(H, Rate), Bytes);
  H.Now = end + Wait;
  cogsim::Run(H.Now);
  const auto changes = cogsim::TakeTxChanges();
  H.Tx.insert(H.Tx.end(), changes.begin(), changes.end());
  return cogkit::DecodeSerial(H.Tx, BitClocks(H, Rate));
}

// The boot ROM has just taken stage 2's image and answered its checksum:
// RAM holds the image and zeros, and the launch begins.
void Launched(Host& H) {
  ASSERT_TRUE(cogsim::Reset(H.Mhz));
  const std::vector<uint32_t> image = Stage2Image();
  auto ram = cogsim::HubRam();
  std::fill(ram.begin(), ram.end(), 0);
  std::vector<uint8_t> bytes = chipmodel::LoadedRam(image);
  std::copy(bytes.begin(), bytes.end(), ram.begin());
  cogsim::Launch();
  H.Now = 0;
}

// Step 1: calibration bytes at the ROM's rate every 3 ms until stage 2
// answers with the 8 bit times it measured. Returns them (0: no answer).
uint32_t Calibrate(Host& H, double RomRate) {
  H.Tx.clear();
  for (int attempt = 0; attempt < 40; ++attempt) {
    const std::vector<uint8_t> got = Exchange(H, RomRate, {Stage2Calibration}, Ms(H, 3));
    if (got.size() >= 2) return got[0] | got[1] << 8;
  }
  return 0;
}

// Step 2: at the fast rate, after the pause the protocol asks (768 bit
// times of the ROM's rate: stage 2 waits for 512 of quiet); returns stage
// 2's answer.
std::vector<uint8_t> GoFast(Host& H, double Rate, double RomRate = 115200) {
  H.Now += static_cast<uint64_t>(BitClocks(H, RomRate) * 768);
  H.Tx.clear();
  return Exchange(H, Rate, {Stage2Calibration}, Ms(H, 1));
}

void PutLong(std::vector<uint8_t>& Bytes, uint32_t Value) {
  for (int b = 0; b < 4; ++b) Bytes.push_back(static_cast<uint8_t>(Value >> (8 * b)));
}

// A block of the image from long First, Pairs longs per cog; Corrupt flips
// a bit of that data long (-1: none). Returns stage 2's answer.
std::vector<uint8_t> SendBlock(Host& H, double Rate, const std::vector<uint32_t>& Image, uint32_t First, uint32_t Pairs,
                               int Corrupt = -1) {
  std::vector<uint32_t> longs(2 * Pairs, 0);
  for (uint32_t i = 0; i < 2 * Pairs && First + i < Image.size(); ++i) longs[i] = Image[First + i];
  const uint32_t headerA = (4 * First) | Pairs << 16;
  uint32_t sum = std::accumulate(longs.begin(), longs.end(), headerA);
  std::vector<uint8_t> bytes;
  PutLong(bytes, headerA);
  PutLong(bytes, (4 * First + 4) | Pairs << 16);
  PutLong(bytes, ~headerA);
  PutLong(bytes, ~((4 * First + 4) | Pairs << 16));
  for (std::size_t i = 0; i < longs.size(); ++i) PutLong(bytes, longs[i] ^ (static_cast<int>(i) == Corrupt ? 0x100u : 0));
  PutLong(bytes, sum);
  PutLong(bytes, 0);
  H.Tx.clear();
  return Exchange(H, Rate, bytes, Ms(H, 2));
}

std::vector<uint8_t> SendEnd(Host& H, double Rate, const std::vector<uint32_t>& Image) {
  std::vector<uint8_t> bytes;
  PutLong(bytes, 4 * static_cast<uint32_t>(Image.size()));
  PutLong(bytes, 0);
  PutLong(bytes, ~(4 * static_cast<uint32_t>(Image.size())));
  PutLong(bytes, ~0u);
  PutLong(bytes, std::accumulate(Image.begin(), Image.end(), 0u));
  PutLong(bytes, 0);
  H.Tx.clear();
  return Exchange(H, Rate, bytes, Ms(H, 200));
}

std::string Texts(const std::vector<cogsim::Record>& Records) {
  std::string texts;
  for (const cogsim::Record& r : Records) texts += r.Text + "\n";
  return texts;
}

int Count(const std::vector<cogsim::Record>& Records, cogsim::RecordKind Kind) {
  return static_cast<int>(std::count_if(Records.begin(), Records.end(), [Kind](const auto& r) { return r.Kind == Kind; }));
}

TEST(Stage2, TheImageIsAProgramTheRomTakesAndStarts) {
  const std::vector<uint32_t> image = Stage2Image();
  EXPECT_EQ(chipmodel::ByteSum(chipmodel::LoadedRam(image)), 0) << "the ROM's checksum";
  EXPECT_EQ(chipmodel::ImageWord(image, 0x0006), 0x0010) << "pbase";
  EXPECT_EQ(image[0x40 / 4], Stage2Code()[0]);
  EXPECT_LE(Stage2Code().size(), 300u) << "every long costs 11 bytes through the ROM";
  std::printf("stage 2: %zu longs of code, %zu in the image\n", Stage2Code().size(), image.size());
}

// The whole exchange at each clock: the clock measured, the fast rate taken,
// every block ok, the image in RAM as the ROM leaves it, and the program
// started as the ROM starts one.
struct RunCase {
  double Mhz;
  double RomRate;
  double FastRate;
};

class Stage2Run : public ::testing::TestWithParam<RunCase> {};

TEST_P(Stage2Run, LoadsTheImageAndStartsIt) {
  const RunCase c = GetParam();
  Host h;
  h.Mhz = c.Mhz;
  Launched(h);
  const uint32_t m = Calibrate(h, c.RomRate);
  ASSERT_NE(m, 0u) << "no answer to the calibration";
  const double clock = m * c.RomRate / 8;
  EXPECT_NEAR(clock, c.Mhz * 1e6, c.Mhz * 1e6 * 0.01);
  EXPECT_EQ(GoFast(h, c.FastRate, c.RomRate), std::vector<uint8_t>{Stage2Ready});

  const std::vector<uint32_t> image = chipmodel::SampleImage(1001);
  const uint32_t pairsPerBlock = 128;
  for (uint32_t first = 0; first < image.size(); first += 2 * pairsPerBlock) {
    const uint32_t left = static_cast<uint32_t>(image.size()) - first;
    const uint32_t pairs = std::min(pairsPerBlock, (left + 1) / 2);
    EXPECT_EQ(SendBlock(h, c.FastRate, image, first, pairs), std::vector<uint8_t>{Stage2Ok}) << "block at " << first;
  }
  EXPECT_EQ(SendEnd(h, c.FastRate, image), std::vector<uint8_t>{Stage2Ok});
  cogsim::Run(h.Now + Ms(h, 60));
  const std::vector<cogsim::Record> records = cogsim::TakeRecords();
  EXPECT_EQ(Count(records, cogsim::RecordKind::ProgramStarted), 1) << Texts(records);
  EXPECT_EQ(Count(records, cogsim::RecordKind::Error), 1) << "the sample's Spin code, not emulated\n" << Texts(records);

  const std::vector<uint8_t> want = chipmodel::LoadedRam(image);
  auto ram = cogsim::HubRam();
  EXPECT_TRUE(std::equal(want.begin(), want.end(), ram.begin())) << "hub RAM as the ROM would leave it";
}

INSTANTIATE_TEST_SUITE_P(Clocks, Stage2Run,
                         ::testing::Values(RunCase{8, 115200, 460800}, RunCase{12, 115200, 576000},
                                           RunCase{20, 230400, 1000000}, RunCase{12, 230400, 806400},
                                           RunCase{8, 115200, 500000}, RunCase{9, 115200, 576000},
                                           RunCase{13.9, 115200, 921600}, RunCase{16, 230400, 1000000},
                                           RunCase{17.5, 230400, 1152000}),
                         [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param.Mhz * 10)) + "00kHz_" +
                                  std::to_string(static_cast<int>(info.param.FastRate));
                         });

// The measured limits of a two-cog receiver: a rate under 15 clocks a bit
// (rounded) is refused with $00, not taken and then missed, and nothing
// starts. The rates that pass at each clock pass (above).
TEST(Stage2, RatesTooFastForTheClockAreRefused) {
  struct Case {
    double Mhz;
    double Rate;
  };
  for (const Case& c : {Case{8, 576000}, Case{12, 921600}, Case{20, 1500000}, Case{8, 1000000}}) {
    SCOPED_TRACE(std::to_string(c.Mhz) + " MHz at " + std::to_string(c.Rate));
    Host h;
    h.Mhz = c.Mhz;
    Launched(h);
    ASSERT_NE(Calibrate(h, 115200), 0u);
    EXPECT_EQ(GoFast(h, c.Rate), std::vector<uint8_t>{Stage2Refused});
    cogsim::Run(h.Now + Ms(h, 10));
    const std::vector<cogsim::Record> records = cogsim::TakeRecords();
    EXPECT_EQ(Count(records, cogsim::RecordKind::ProgramStarted), 0);
    for (int cog = 0; cog < cogsim::CogCount; ++cog)
      EXPECT_EQ(cogsim::CogState(cog).Mode, cogsim::CogMode::Stopped) << "cog " << cog << "\n" << Texts(records);
  }
}

// A block that arrives corrupted is answered "again" and taken when sent
// again; an image whose own checksum is wrong, or whose code is not at
// $0010, is loaded but not started, and stage 2 says which.
TEST(Stage2, BadBlocksAndBadImagesAreNamedAndNothingStarts) {
  struct Case {
    const char* Name;
    std::vector<uint32_t> Image;
    int CorruptFirstBlockLong;
    uint8_t EndAnswer;
  };
  std::vector<uint32_t> elsewhere = chipmodel::SampleImage(300);
  elsewhere[1] = (elsewhere[1] & 0x000000FFu) | 0x00200000u;  // pbase $0020
  elsewhere[1] |= ((0x100u - static_cast<unsigned>(chipmodel::ByteSum(chipmodel::LoadedRam(elsewhere)))) & 0xFF) << 8;
  for (const Case& c : {Case{"a long corrupted on the line", chipmodel::SampleImage(300), 17, Stage2Ok},
                        Case{"the image's checksum wrong", chipmodel::SampleImage(300, true), -1, Stage2BadImage},
                        Case{"code not at $0010", elsewhere, -1, Stage2NotStarted}}) {
    SCOPED_TRACE(c.Name);
    Host h;
    h.Mhz = 12;
    Launched(h);
    ASSERT_NE(Calibrate(h, 115200), 0u);
    ASSERT_EQ(GoFast(h, 576000), std::vector<uint8_t>{Stage2Ready});
    for (uint32_t first = 0; first < c.Image.size(); first += 256) {
      const uint32_t pairs = std::min<uint32_t>(128, (static_cast<uint32_t>(c.Image.size()) - first + 1) / 2);
      if (first == 0 && c.CorruptFirstBlockLong >= 0) {
        EXPECT_EQ(SendBlock(h, 576000, c.Image, first, pairs, c.CorruptFirstBlockLong),
                  std::vector<uint8_t>{Stage2Again});
      }
      EXPECT_EQ(SendBlock(h, 576000, c.Image, first, pairs), std::vector<uint8_t>{Stage2Ok});
    }
    EXPECT_EQ(SendEnd(h, 576000, c.Image), std::vector<uint8_t>{c.EndAnswer});
    cogsim::Run(h.Now + Ms(h, 60));
    const std::vector<cogsim::Record> records = cogsim::TakeRecords();
    EXPECT_EQ(Count(records, cogsim::RecordKind::ProgramStarted), c.EndAnswer == Stage2Ok ? 1 : 0) << Texts(records);
  }
}

// The whole image's sum is held against the blocks that were taken: a
// block that never came makes a bad image, although every block sent was
// answered ok.
TEST(Stage2, TheWholeImageIsCheckedBeforeAnythingStarts) {
  Host h;
  h.Mhz = 20;
  Launched(h);
  ASSERT_NE(Calibrate(h, 230400), 0u);
  ASSERT_EQ(GoFast(h, 1000000, 230400), std::vector<uint8_t>{Stage2Ready});
  const std::vector<uint32_t> image = chipmodel::SampleImage(100);
  EXPECT_EQ(SendBlock(h, 1000000, image, 0, 25), std::vector<uint8_t>{Stage2Ok});
  EXPECT_EQ(SendEnd(h, 1000000, image), std::vector<uint8_t>{Stage2BadImage});
  cogsim::Run(h.Now + Ms(h, 60));
  EXPECT_EQ(Count(cogsim::TakeRecords(), cogsim::RecordKind::ProgramStarted), 0);
}

// A header that does not match its complement (it came in damaged) stops
// both cogs before either writes a long where the header says: no answer,
// nothing written, nothing started.
TEST(Stage2, ADamagedHeaderStopsBothCogsBeforeAnyWrite) {
  for (int cog = 0; cog < 2; ++cog) {
    SCOPED_TRACE(cog == 0 ? "cog A's header" : "cog B's header");
    Host h;
    h.Mhz = 12;
    Launched(h);
    ASSERT_NE(Calibrate(h, 115200), 0u);
    ASSERT_EQ(GoFast(h, 576000), std::vector<uint8_t>{Stage2Ready});
    const std::vector<uint32_t> image = chipmodel::SampleImage(64);
    std::vector<uint8_t> bytes;
    const uint32_t headerA = 0x1000 | 32u << 16;  // to $1000, where the ROM left zeros
    PutLong(bytes, headerA ^ (cog == 0 ? 0x40u : 0));
    PutLong(bytes, (headerA + 4) ^ (cog == 1 ? 0x40u : 0));
    PutLong(bytes, ~headerA);
    PutLong(bytes, ~(headerA + 4));
    for (uint32_t value : image) PutLong(bytes, value);
    PutLong(bytes, 0);
    PutLong(bytes, 0);
    h.Tx.clear();
    EXPECT_TRUE(Exchange(h, 576000, bytes, Ms(h, 5)).empty()) << "no answer";
    for (int id = 0; id < cogsim::CogCount; ++id) EXPECT_EQ(cogsim::CogState(id).Mode, cogsim::CogMode::Stopped);
    for (uint16_t at = 0x1000; at < 0x1200; at += 4) ASSERT_EQ(cogsim::ReadLong(at), 0u) << "a long written at " << at;
  }
}

}  // namespace
