// Fast loading's host side: stage 2's exchange (calibration, the rate, the
// blocks and the verdict), its waits and its failures, against a scripted
// stage 2 on the fake port. Stage 2's own machine code is tested on the
// emulated cog (stage2_test.cpp) and end to end on chipsim; here the engine
// alone, in fake time.
#include "bootlink/stage2.h"
#include "tests/unit/enginetest.h"

using namespace bootlink;
using enginetest::InstallChip;
using enginetest::Lines;
using fakeserial::Op;

namespace {

// The stage 2 at the far end: what it answers, and what it saw.
struct Stage2Script {
  double ChipHz = 12e6;
  // The calibration byte at the ROM's rate that stage 2, once started,
  // answers (1-based); 0: stage 2 never starts.
  int StartsAt = 3;
  // Not 0: the answer is late for the host's wait that follows calibration
  // byte StartsAt, and the host, its wait over, is kept from running this
  // long, while the answer comes in.
  uint64_t HostStalledUs = 0;
  // Answers to the blocks, in order (ok for the rest); the verdict on the
  // last one (-1: none).
  std::vector<uint8_t> BlockAnswers;
  int32_t Verdict = Stage2Ok;

  // What happened.
  int Calibrations = 0;      // calibration bytes at the ROM's rate
  bool Fast = false;         // the port was switched
  int32_t FastRate = 0;      // to this rate
  bool Ready = false;        // the calibration byte at the fast rate was answered
  std::vector<std::vector<uint8_t>> Blocks;  // each block as it came, the end included
  std::vector<uint8_t> Pending;
  size_t BlocksAnswered = 0;
  std::vector<uint8_t> ClockAnswer;
  bool StallDue = false;
};
Stage2Script Stage;

uint32_t LongAt(const std::vector<uint8_t>& Bytes, size_t At) {
  return static_cast<uint32_t>(Bytes[At]) | static_cast<uint32_t>(Bytes[At + 1]) << 8 |
         static_cast<uint32_t>(Bytes[At + 2]) << 16 | static_cast<uint32_t>(Bytes[At + 3]) << 24;
}

void Answer(uint8_t Byte) { fakeserial::DeliverAt(fakeserial::NowUs, {Byte}); }

// Stage 2's side: calibration bytes are single writes of $80; after the
// switch, bytes are gathered into blocks by their headers (P longs per cog
// in A's header's high half, 6 longs of framing), the end being the block
// with P = 0.
void RespondAsStage2(const fakeserial::Call& C) {
  if (C.Kind == Op::SetRate) {
    Stage.Fast = true;
    Stage.FastRate = C.Count;
    return;
  }
  // The host's wait for the answer ran out, and then the host did not run
  // for a while: the answer came in meanwhile.
  if (C.Kind == Op::Read && Stage.StallDue && C.Result == 0) {
    Stage.StallDue = false;
    fakeserial::NowUs += Stage.HostStalledUs;
    fakeserial::DeliverAt(fakeserial::NowUs, Stage.ClockAnswer);
    return;
  }
  if (C.Kind != Op::Write || C.Result <= 0) return;
  if (!Stage.Fast) {
    if (C.Bytes != std::vector<uint8_t>{Stage2Calibration}) return;
    if (++Stage.Calibrations != Stage.StartsAt) return;
    // 8 bit times at the ROM's rate, in the chip's clocks, low byte first.
    const auto measured = static_cast<uint32_t>(Stage.ChipHz * 8 / LineRate + 0.5);
    Stage.ClockAnswer = {static_cast<uint8_t>(measured), static_cast<uint8_t>(measured >> 8)};
    if (Stage.HostStalledUs > 0)
      Stage.StallDue = true;
    else
      fakeserial::DeliverAt(fakeserial::NowUs, Stage.ClockAnswer);
    return;
  }
  if (!Stage.Ready) {
    if (C.Bytes == std::vector<uint8_t>{Stage2Calibration}) {
      Stage.Ready = true;
      Answer(Stage2Ready);
    }
    return;
  }
  Stage.Pending.insert(Stage.Pending.end(), C.Bytes.begin(), C.Bytes.end());
  while (Stage.Pending.size() >= 4) {
    const uint32_t pairs = LongAt(Stage.Pending, 0) >> 16;
    const size_t size = 4 * (6 + 2 * static_cast<size_t>(pairs));
    if (Stage.Pending.size() < size) break;
    Stage.Blocks.emplace_back(Stage.Pending.begin(), Stage.Pending.begin() + static_cast<std::ptrdiff_t>(size));
    Stage.Pending.erase(Stage.Pending.begin(), Stage.Pending.begin() + static_cast<std::ptrdiff_t>(size));
    if (pairs == 0) {
      if (Stage.Verdict >= 0) Answer(static_cast<uint8_t>(Stage.Verdict));
    } else {
      const size_t n = Stage.BlocksAnswered++;
      Answer(n < Stage.BlockAnswers.size() ? Stage.BlockAnswers[n] : Stage2Ok);
    }
  }
}

class FastLoadTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Stage = Stage2Script{};
  }

  // Runs the fast load of Longs longs (Buffer[i] = i * 3 + 1, and whatever
  // beyond them, which must not go out) with the script as set; the chip
  // acknowledges stage 2's download on the first echo byte. Returns whether
  // the run got through.
  bool Load(int32_t Longs) {
    Buffer.fill(0xDEADBEEF);
    for (int32_t i = 0; i < Longs; ++i) Buffer[i] = static_cast<uint32_t>(i) * 3 + 1;
    enginetest::ChipScript chip = enginetest::GoodChip(1);
    chip.Acks = {0xFE};
    InstallChip(chip);
    const auto rom = fakeserial::OnCall;
    fakeserial::OnCall = [rom](const fakeserial::Call& C) {
      rom(C);
      RespondAsStage2(C);
    };
    try {
      FastLoadToHardware(Longs);
    } catch (const failreport::EAbort&) {
      return false;
    }
    return true;
  }

  // A failed run closed the port before its last two lines, the reason and
  // "Program aborted".
  void ExpectClosedBeforeTheReason() {
    Output();
    ExpectClosedBeforeLines(failreport::LinesWritten - 2);
  }

  // Fake times of the calibration bytes at the ROM's rate.
  static std::vector<uint64_t> CalibrationTimes() {
    std::vector<uint64_t> times;
    for (const fakeserial::Call& c : fakeserial::CallsOf(Op::Write))
      if (c.Bytes == std::vector<uint8_t>{Stage2Calibration} && times.size() < static_cast<size_t>(Stage.Calibrations))
        times.push_back(c.TimeUs);
    return times;
  }
};

}  // namespace

namespace {

// Each long of a block, in order.
std::vector<uint32_t> LongsOf(const std::vector<uint8_t>& Block) {
  std::vector<uint32_t> longs;
  for (size_t at = 0; at + 4 <= Block.size(); at += 4) longs.push_back(LongAt(Block, at));
  return longs;
}

struct RateCase {
  const char* Name;
  double ChipHz;
  int32_t RomRate;
  int32_t Longs;
  int32_t FastRate;
};

void PrintTo(const RateCase& C, std::ostream* Out) { *Out << C.Name; }

class FastRateTest : public FastLoadTest, public ::testing::WithParamInterface<RateCase> {};

// Stage 2 measures the chip's clock; the host takes the highest standard
// rate with 16 clocks a bit, never below 460,800, switches only once the
// calibration bytes are off the line and stage 2 has had its quiet, and
// sends the image in blocks of 2,048 longs (1,024 per cog), then the end.
TEST_P(FastRateTest, TheImageGoesInBlocksAtTheRateTheClockAllows) {
  const RateCase& c = GetParam();
  LineRate = c.RomRate;
  Stage.ChipHz = c.ChipHz;
  ASSERT_TRUE(Load(c.Longs)) << Output();

  EXPECT_EQ(Stage.FastRate, c.FastRate);
  EXPECT_EQ(FastRate, c.FastRate);
  std::string expected = Lines({"reset DTR", "Loading stage 2", "Fast rate : " + std::to_string(c.FastRate),
                                "Loading RAM", "Buffer length : " + std::to_string(c.Longs)});
  for (int32_t i = 0; i < c.Longs; ++i)
    expected += Lines({" i :" + std::to_string(i) + " Buffer[i] :" + std::to_string(Buffer[i])});
  expected += Lines({"Verifying RAM"});
  EXPECT_EQ(Output(), expected);
  EXPECT_FALSE(CommOpen);
  EXPECT_EQ(fakeserial::Calls.back().Kind, Op::Close);

  // The switch: after the last calibration byte's 10 bits and 768 bit times
  // of quiet, all at the ROM's rate.
  const int setRate = fakeserial::FindCall(Op::SetRate);
  ASSERT_GE(setRate, 0);
  const std::vector<uint64_t> calibrations = CalibrationTimes();
  ASSERT_EQ(calibrations.size(), 3u);
  const uint64_t quietUs = (10 * 1000000ull + c.RomRate - 1) / c.RomRate + (768 * 1000ull + c.RomRate - 1) / c.RomRate * 1000;
  EXPECT_GE(fakeserial::Calls[static_cast<size_t>(setRate)].TimeUs, calibrations.back() + quietUs);

  // The blocks, as stage 2's protocol has them.
  const int32_t blocks = (c.Longs + 2047) / 2048;
  ASSERT_EQ(Stage.Blocks.size(), static_cast<size_t>(blocks) + 1);
  uint32_t imageSum = 0;
  for (int32_t b = 0; b < blocks; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    const int32_t first = 2048 * b;
    const int32_t count = std::min(c.Longs - first, 2048);
    const uint32_t pairs = static_cast<uint32_t>(count + 1) / 2;
    const std::vector<uint32_t> longs = LongsOf(Stage.Blocks[static_cast<size_t>(b)]);
    const uint32_t header = static_cast<uint32_t>(4 * first) | pairs << 16;
    ASSERT_EQ(longs.size(), 6 + 2 * pairs);
    EXPECT_EQ(std::vector<uint32_t>(longs.begin(), longs.begin() + 4),
              (std::vector<uint32_t>{header, header + 4, ~header, ~(header + 4)}));
    uint32_t sum = header;
    for (uint32_t i = 0; i < 2 * pairs; ++i) {
      const uint32_t want = static_cast<int32_t>(i) < count ? Buffer[static_cast<size_t>(first) + i] : 0;
      EXPECT_EQ(longs[4 + i], want) << "long " << first + static_cast<int32_t>(i);
      sum += want;
      imageSum += want;
    }
    EXPECT_EQ(longs[4 + 2 * pairs], sum) << "A's checksum";
    EXPECT_EQ(longs[5 + 2 * pairs], 0u) << "B's pad";
  }
  const uint32_t end = static_cast<uint32_t>(4 * c.Longs);
  EXPECT_EQ(LongsOf(Stage.Blocks.back()), (std::vector<uint32_t>{end, 0, ~end, ~0u, imageSum, 0}));
}

INSTANTIATE_TEST_SUITE_P(FastLoad, FastRateTest,
                         ::testing::Values(RateCase{"OneLongAt8MHz", 8e6, 115200, 1, 500000},
                                           RateCase{"TwoBlocksAt12MHz", 12e6, 115200, 2049, 576000},
                                           RateCase{"FullRamAt20MHz", 20e6, 230400, 8192, 1000000},
                                           RateCase{"SlowClockStaysAt460800", 6e6, 115200, 3, 460800}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Stage 2 has a second to start answering the calibration bytes, which go
// out every 320 bit times meanwhile; then the chip counts as lost.
TEST_F(FastLoadTest, StageTwoGetsASecondToStart) {
  Stage.StartsAt = 0;
  EXPECT_FALSE(Load(16));
  EXPECT_TRUE(Output().ends_with("Loading stage 2\nHardware lost on /dev/ttyS0\nProgram aborted\n")) << Output();
  ExpectClosedBeforeTheReason();
  EXPECT_FALSE(Stage.Fast);
  const std::vector<uint64_t> times = CalibrationTimes();
  ASSERT_GE(times.size(), 300u);
  EXPECT_LT(times.back(), times.front() + 1000000) << "no calibration byte after the second";
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 320 * 1000000ull / 115200) << "byte " << i;
    EXPECT_LE(times[i] - times[i - 1], 3000 + 2 * fakeserial::ReadQuantumUs) << "byte " << i;
  }
  const std::vector<fakeserial::Call> reads = fakeserial::CallsOf(Op::Read);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().WaitMs, 0) << "a last look, without waiting";
  EXPECT_GE(reads.back().TimeUs, times.front() + 1000000);
}

// A host that was kept from running when the second ran out still takes an
// answer that came in meanwhile, and sends nothing more at the ROM's rate.
TEST_F(FastLoadTest, AnAnswerInByTheEndOfTheSecondIsTaken) {
  Stage.StartsAt = 3;
  Stage.HostStalledUs = 1500000;
  EXPECT_TRUE(Load(16)) << Output();
  EXPECT_EQ(Stage.Calibrations, 3);
  EXPECT_EQ(Stage.FastRate, 576000);
}

struct AnswerCase {
  const char* Name;
  std::vector<uint8_t> BlockAnswers;
  int32_t Verdict;
  const char* Reason;  // nullptr: the run gets through
  size_t BlocksSent;   // the end included
};

void PrintTo(const AnswerCase& C, std::ostream* Out) { *Out << C.Name; }

class StageAnswerTest : public FastLoadTest, public ::testing::WithParamInterface<AnswerCase> {};

// What stage 2 answers decides the run: a damaged block goes again once,
// and each verdict on the image has its own reason.
TEST_P(StageAnswerTest, EachAnswerEndsTheRunAsItShould) {
  const AnswerCase& c = GetParam();
  Stage.BlockAnswers = c.BlockAnswers;
  Stage.Verdict = c.Verdict;
  const bool ok = Load(4096);
  EXPECT_EQ(Stage.Blocks.size(), c.BlocksSent);
  if (!c.BlockAnswers.empty() && c.BlockAnswers[0] == Stage2Again && Stage.Blocks.size() >= 2) {
    EXPECT_EQ(Stage.Blocks[0], Stage.Blocks[1]) << "the same block again";
  }
  if (c.Reason == nullptr) {
    EXPECT_TRUE(ok) << Output();
    EXPECT_TRUE(Output().ends_with(" i :4095 Buffer[i] :12286\nVerifying RAM\n"));
    return;
  }
  EXPECT_FALSE(ok);
  EXPECT_TRUE(Output().ends_with(std::string(c.Reason) + " /dev/ttyS0\nProgram aborted\n")) << Output();
  ExpectClosedBeforeTheReason();
}

INSTANTIATE_TEST_SUITE_P(
    FastLoad, StageAnswerTest,
    ::testing::Values(AnswerCase{"DamagedOnce", {Stage2Again}, Stage2Ok, nullptr, 4},
                      AnswerCase{"DamagedTwice", {Stage2Again, Stage2Again}, Stage2Ok, "RAM checksum error on", 2},
                      AnswerCase{"NonsenseForABlock", {0x42}, Stage2Ok, "Hardware lost on", 1},
                      AnswerCase{"ImageChecksumWrong", {}, Stage2BadImage, "RAM checksum error on", 3},
                      AnswerCase{"CodeNotAt0010", {}, Stage2NotStarted, "Program not started on", 3},
                      AnswerCase{"NonsenseVerdict", {}, 0x42, "Hardware lost on", 3},
                      AnswerCase{"NoVerdict", {}, -1, "Hardware lost on", 3}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// Silence after the end waits the verdict's 2 s, in fake time, and no more.
TEST_F(FastLoadTest, TheVerdictIsAwaitedTwoSeconds) {
  Stage.Verdict = -1;
  EXPECT_FALSE(Load(16));
  const std::vector<fakeserial::Call> reads = fakeserial::CallsOf(Op::Read);
  ASSERT_FALSE(reads.empty());
  EXPECT_EQ(reads.back().WaitMs, 2000);
  EXPECT_EQ(reads.back().Result, 0);
}

}  // namespace
