// The shift register, the handshake, version detection and the DTR reset,
// against a scripted chip on the fake port.
#include "tests/unit/enginetest.h"

using namespace bootlink;
using enginetest::ChipScript;
using enginetest::GoodChip;
using enginetest::InstallChip;
using enginetest::Lines;
using fakeserial::Op;

namespace {

using HandshakeTest = EngineTest;

// The reason every failed detection ends with, printed between two "Program aborted" lines in the
// expected outputs below.
const std::string NotFound = "No Propeller hardware found on /dev/ttyS0";

TEST_F(HandshakeTest, ShiftRegisterRunsFromPWithItsKnownResults) {
  // The six recorded states show each step shifting the state left one place with a new low bit:
  // 0x50 becomes 0xA1, then 0x42, then 0x85.
  LFSR = 0x50;
  std::vector<uint8_t> states;
  std::vector<int> results;
  for (int i = 0; i < 16; ++i) {
    states.push_back(LFSR);
    results.push_back(IterateLFSR());
  }
  // These 16 results reappear as the 16 host bytes checked at 373, read as 0xFE for 0 and 0xFF for
  // 1.
  EXPECT_EQ(results, (std::vector<int>{0, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1}));
  EXPECT_EQ(std::vector<uint8_t>(states.begin(), states.begin() + 6),
            (std::vector<uint8_t>{0x50, 0xA1, 0x42, 0x85, 0x0B, 0x17}));
  // From any non-zero state: all 255 non-zero states, then back.
  for (uint8_t seed : {uint8_t{0x50}, uint8_t{0x01}, uint8_t{0xFF}}) {
    LFSR = seed;
    std::vector<bool> seen(256, false);
    for (int i = 0; i < 255; ++i) {
      // Stops at once on a repeat, since every later step from a repeated state would repeat as
      // well.
      ASSERT_FALSE(seen[LFSR]) << "state repeated early from seed " << int(seed);
      seen[LFSR] = true;
      IterateLFSR();
    }
    EXPECT_EQ(LFSR, seed);
    // Zero is never reached, so the register cannot lock up there.
    EXPECT_FALSE(seen[0]);
  }
}

TEST_F(HandshakeTest, TheOwnWorkingOfTheWireAgreesWithTheKnownBytes) {
  // Guards the test's own chip against a mistake shared with the engine.
  const auto host = enginetest::HostHandshake();
  EXPECT_EQ(std::vector<uint8_t>(host.begin() + 1, host.begin() + 17),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFE,
                                  0xFF, 0xFE, 0xFF}));
  const auto reply = enginetest::ChipReply(1);
  EXPECT_EQ(std::vector<uint8_t>(reply.begin(), reply.begin() + 16),
            (std::vector<uint8_t>{0xFE, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE,
                                  0xFF, 0xFF, 0xFF}));
  // 258 reply bytes: 250 sequence bits, then the 8 version bits that the version tests overwrite.
  EXPECT_EQ(reply.size(), 258u);
}

TEST_F(HandshakeTest, HostSendsItsHandshakeInTwoWritesBeforeReadingAnything) {
  InstallChip(GoodChip(1));
  VersionMode = false;
  ASSERT_TRUE(HardwareFound());
  const auto written = fakeserial::Written();
  EXPECT_EQ(written, enginetest::HostHandshake());
  EXPECT_EQ(written[0], 0xF9);
  // 1 + 250 + 258 = 509 bytes in all: the lead byte, the 250 host bits, then one 0xF9 for each of
  // the chip's 258 reply bytes.
  EXPECT_EQ(std::count(written.begin() + 251, written.end(), 0xF9), 258);
  // 256 + 253 = 509, so the two writes carry the whole handshake between them.
  EXPECT_EQ(fakeserial::WriteSizes(), (std::vector<int32_t>{256, 253}));
  // Finds the next write after the first one; the read must come after it, so the whole handshake
  // is queued before any reply is taken.
  const int secondWrite = fakeserial::FindCall(Op::Write, fakeserial::FindCall(Op::Write) + 1);
  EXPECT_LT(secondWrite, fakeserial::FindCall(Op::Read)) << "a read came before the handshake had left";
  // The port stays open, the queue empty, for the download.
  EXPECT_TRUE(CommOpen);
  EXPECT_TRUE(AbortMode);
  // The handshake's queue must be empty, so no leftover bytes go out ahead of the download.
  EXPECT_EQ(TxBuffLength, 0u);
  EXPECT_TRUE(fakeserial::CallsOf(Op::Close).empty());
  EXPECT_EQ(Output(), Lines({"reset DTR"}));
}

TEST_F(HandshakeTest, TheDtrPulseIs25msAndTheHandshakeWaits90msMore) {
  InstallChip(GoodChip(1));
  ASSERT_TRUE(HardwareFound());
  const auto& c = fakeserial::Calls;
  const int on = fakeserial::FindCall(Op::SetDTR);
  ASSERT_GE(on, 0);
  const int off = fakeserial::FindCall(Op::SetDTR, static_cast<size_t>(on) + 1);
  const int firstWrite = fakeserial::FindCall(Op::Write);
  ASSERT_TRUE(off > on && firstWrite > off);
  EXPECT_EQ(c[on].Count, 1);
  EXPECT_EQ(c[off].Count, 0);
  EXPECT_EQ(c[on].Handle, fakeserial::NextHandle);
  // The fake clock makes both gaps exact: DTR is held on for 25 ms, then the first write comes 90
  // ms after it drops.
  EXPECT_EQ(c[off].TimeUs - c[on].TimeUs, 25000u);
  EXPECT_EQ(c[firstWrite].TimeUs - c[off].TimeUs, 90000u);
  // The call's line count shows "reset DTR" was already written when DTR went on.
  EXPECT_EQ(c[on].Lines, LinesAtStart + 1) << "\"reset DTR\" must be printed before the pulse";
  EXPECT_EQ(fakeserial::CallsOf(Op::SetDTR).size(), 2u);
  EXPECT_TRUE(fakeserial::CallsOf(Op::PinOpen).empty()) << "the DTR reset touches no GPIO file";
}

struct EchoFault {
  const char* Name;
  size_t Position;  // 1-based place among the 250 returned sequence bits
  int Byte;         // -1: the expected bit inverted
};

class EchoFaultTest : public EngineTest, public ::testing::WithParamInterface<EchoFault> {};

TEST_P(EchoFaultTest, AnyWrongEchoMeansNoChip) {
  ChipScript script = GoodChip(1);
  uint8_t& b = script.Replies[0][GetParam().Position - 1];
  // With Byte -1, bit 0 is flipped, turning an expected 0xFE into 0xFF or the other way round.
  b = GetParam().Byte < 0 ? static_cast<uint8_t>(b ^ 1) : static_cast<uint8_t>(GetParam().Byte);
  InstallChip(script);
  EXPECT_FALSE(HardwareFound());
  EXPECT_TRUE(AbortMode);
  EXPECT_FALSE(CommOpen);
  EXPECT_EQ(fakeserial::CallsOf(Op::Close).size(), 1u);
  // The wrong byte is the last one taken.
  EXPECT_EQ(RxBuffStart, GetParam().Position);
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted"}));
}

// 0x00 and 0xF9 are neither of the two bit forms, so they must fail just as an inverted bit does.
INSTANTIATE_TEST_SUITE_P(Handshake, EchoFaultTest,
                         ::testing::Values(EchoFault{"FirstInverted", 1, -1}, EchoFault{"LastInverted", 250, -1},
                                           EchoFault{"Zero", 1, 0x00}, EchoFault{"EchoByte", 125, 0xF9},
                                           EchoFault{"ZeroAtTheEnd", 250, 0x00}),
                         [](const auto& info) { return std::string(info.param.Name); });

struct VersionCase {
  std::vector<uint8_t> Bits;
  int Version;
};

class VersionTest : public EngineTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(VersionTest, VersionBitsArriveLeastSignificantFirst) {
  ChipScript script = GoodChip(1);
  // Replaces the last 8 of the 258 reply bytes, the version bits.
  std::copy(GetParam().Bits.begin(), GetParam().Bits.end(), script.Replies[0].end() - 8);
  InstallChip(script);
  // If a stale value showed through, the all-0xFE case would read 0xA5 instead of 0.
  Version = 0xA5;  // an earlier value must not show through
  GetHardwareVersion();
  EXPECT_EQ(Version, GetParam().Version);
  // Two resets: one before the handshake, and the one that ends detection after command 0.
  EXPECT_EQ(Output(), Lines({"reset DTR", "reset DTR",
                             "Hardware version " + std::to_string(GetParam().Version) + " found on /dev/ttyS0."}));
}

INSTANTIATE_TEST_SUITE_P(
    Handshake, VersionTest,
    ::testing::Values(VersionCase{{0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}, 1},
                      VersionCase{{0xFE, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}, 2},
                      VersionCase{{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF}, 128},
                      VersionCase{{0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}, 0},
                      VersionCase{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 255}));

TEST_F(HandshakeTest, DetectionEndsWithCommandZeroASecondResetAndTheClose) {
  InstallChip(GoodChip(1));
  GetHardwareVersion();
  const auto& c = fakeserial::Calls;
  // Everything after the handshake: 11 bytes of command 0, then the pulse
  // and the close, and nothing else on the line.
  const auto written = fakeserial::Written();
  ASSERT_EQ(written.size(), enginetest::HandshakeLength + 11);
  EXPECT_EQ(std::vector<uint8_t>(written.end() - 11, written.end()),
            (std::vector<uint8_t>{0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}));
  EXPECT_EQ(fakeserial::WriteSizes().back(), 11);
  // Counts back over the five calls that follow the command write.
  const int command = static_cast<int>(c.size()) - 1 - 5;  // write, DTR on, delay, DTR off, delay, close
  ASSERT_GT(command, 0);
  std::vector<Op> tail;
  for (size_t i = static_cast<size_t>(command); i < c.size(); ++i) tail.push_back(c[i].Kind);
  EXPECT_EQ(tail, (std::vector<Op>{Op::Write, Op::SetDTR, Op::Delay, Op::SetDTR, Op::Delay, Op::Close}));
  // Two lines at the close, both "reset DTR", so the version line is printed only after the port
  // is closed.
  EXPECT_EQ(c.back().Lines, LinesAtStart + 2) << "the version line comes after the close";
  EXPECT_FALSE(CommOpen);
  EXPECT_TRUE(VersionMode);
  EXPECT_EQ(fakeserial::CallsOf(Op::Open).size(), 1u);
}

TEST_F(HandshakeTest, SilentChipTimesOutAfterOneSecondAndIsReportedOnce) {
  InstallChip(ChipScript{});
  const uint64_t before = failreport::LinesWritten;
  EXPECT_THROW(GetHardwareVersion(), failreport::EAbort);
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted", NotFound, "Program aborted"}));
  const auto closes = fakeserial::CallsOf(Op::Close);
  ASSERT_EQ(closes.size(), 1u);
  // Only "reset DTR" had been written by then, so the port closes before the first "Program
  // aborted".
  EXPECT_EQ(closes[0].Lines, before + 1) << "closed before \"Program aborted\"";
  // 100 whole ticks of 10 ms from the first look, asleep on the port.
  const uint64_t waited = closes[0].TimeUs - fakeserial::CallsOf(Op::Write).back().TimeUs;
  // Measured from the last write: just over 0.99 s, and at most 1 s plus one read quantum.
  EXPECT_GT(waited, 990000u);
  EXPECT_LE(waited, 1000000u + fakeserial::ReadQuantumUs);
  // At most two reads within the whole second: the wait blocks in the read rather than looking
  // again and again.
  EXPECT_LE(fakeserial::CallsOf(Op::Read).size(), 2u) << "a wait sleeps on the port, it does not poll";
  EXPECT_TRUE(AbortMode);
}

TEST_F(HandshakeTest, TheFirstReplyMayTakeAlmostASecond) {
  // Each bit has its own time-out, counted from the start of its receive.
  for (uint64_t latency : {900000u, 1100000u}) {
    SCOPED_TRACE(latency);
    fakeserial::Reset();
    ChipScript script = GoodChip(1);
    script.LatencyUs = latency;
    InstallChip(script);
    EXPECT_EQ(HardwareFound(), latency < 1000000u);
  }
}

TEST_F(HandshakeTest, AChipThatStopsInTheVersionTimesOutAfterHalfASecond) {
  ChipScript script = GoodChip(1);
  // 250 sequence bits and only 3 of the 8 version bits, so the fourth version bit never comes.
  script.Replies[0].resize(250 + 3);
  InstallChip(script);
  EXPECT_THROW(GetHardwareVersion(), failreport::EAbort);
  const auto reads = fakeserial::CallsOf(Op::Read);
  const auto closes = fakeserial::CallsOf(Op::Close);
  ASSERT_EQ(closes.size(), 1u);
  // Counted from the start of the fourth version bit, in whole ticks.
  const uint64_t waited = closes[0].TimeUs - reads.front().TimeUs;
  EXPECT_GE(waited, 490000u);
  // A window of 490 to 510 ms allows for whole ticks around the half second.
  EXPECT_LE(waited, 510000u);
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted", NotFound, "Program aborted"}));
}

TEST_F(HandshakeTest, PortFailuresInTheHandshakeShowAsNoChipAndAFailedOpenSaysWhy) {
  struct Case {
    Op Kind;
    int Nth;
    int32_t Result;
    bool Reset;  // the reset line came before the failure
  };
  // The cases: the open fails; the first write fails; the second write sends only 200 of its 253
  // bytes; the second read fails.
  for (const Case& k : {Case{Op::Open, 0, -1, false}, Case{Op::Write, 0, -1, true}, Case{Op::Write, 1, 200, true},
                        Case{Op::Read, 1, -1, true}}) {
    SCOPED_TRACE(std::string(fakeserial::OpName(k.Kind)) + " #" + std::to_string(k.Nth));
    fakeserial::Reset();
    const size_t start = Output().size();
    InstallChip(GoodChip(1));
    fakeserial::FailCall(k.Kind, k.Nth, k.Result);
    EXPECT_THROW(FindAnyHardware(), failreport::EAbort);
    const std::string all = Output();
    const std::string first = k.Reset ? "reset DTR" : "Unable to open /dev/ttyS0: No such file or directory";
    const std::string expected = Lines({first, "Program aborted", NotFound, "Program aborted"});
    EXPECT_EQ(all.substr(start), expected);
    EXPECT_FALSE(CommOpen);
    // A port that never opened has nothing to close.
    EXPECT_EQ(fakeserial::CallsOf(Op::Close).size(), k.Kind == Op::Open ? 0u : 1u);
  }
}

TEST_F(HandshakeTest, AFailedCommandZeroStillMeansNoChip) {
  InstallChip(GoodChip(1));
  // The third write, after the two handshake writes.
  fakeserial::FailCall(Op::Write, 2, -1);  // the 11 bytes after the version
  EXPECT_THROW(GetHardwareVersion(), failreport::EAbort);
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted", NotFound, "Program aborted"}));
}

TEST_F(HandshakeTest, EveryHandshakeStartsAfreshFromTheSeed) {
  InstallChip(GoodChip(2, 7));
  GetHardwareVersion();
  // The register is disturbed between the runs, yet both contacts write the same bytes, so each
  // handshake reseeds it.
  LFSR = 0x33;
  Version = 0;
  GetHardwareVersion();
  EXPECT_EQ(enginetest::WrittenInContact(1), enginetest::WrittenInContact(0));
  EXPECT_EQ(Output(), Lines({"reset DTR", "reset DTR", "Hardware version 7 found on /dev/ttyS0.", "reset DTR",
                             "reset DTR", "Hardware version 7 found on /dev/ttyS0."}));
}

}  // namespace

namespace {

// A port that opens but refuses its line settings (a rate its driver cannot
// run) is no missing chip: its reason is told, the port is closed, and the
// abort passes the handshake by, so no "no chip found" line follows.
TEST_F(HandshakeTest, RefusedLineSettingsAreReportedAsTheirOwnFailure) {
  for (bool download : {false, true}) {
    SCOPED_TRACE(download ? "download" : "detection");
    fakeserial::Reset();
    const size_t start = Output().size();
    InstallChip(GoodChip(1));
    LineRate = 250000;
    // The first and only SetParams call fails, with an error text the reason must carry.
    fakeserial::FailCall(Op::SetParams, 0, -1);
    fakeserial::LastError = "Invalid argument";
    if (download) {
      EXPECT_THROW(TalkToHardware(0, 0), failreport::EAbort);
    } else {
      EXPECT_THROW(GetHardwareVersion(), failreport::EAbort);
    }
    EXPECT_EQ(Output().substr(start), Lines({"Unable to configure /dev/ttyS0: Invalid argument", "Program aborted"}));
    ASSERT_EQ(fakeserial::CallsOf(Op::SetParams).size(), 1u);
    // The request still names 250,000, so the failure is blamed on the rate asked for rather than
    // on one substituted for it.
    EXPECT_EQ(fakeserial::CallsOf(Op::SetParams)[0].Count, 250000) << "the rate asked for";
    EXPECT_EQ(fakeserial::CallsOf(Op::Close).size(), 1u);
    EXPECT_FALSE(CommOpen);
    // No write is attempted once the settings are refused.
    EXPECT_TRUE(fakeserial::CallsOf(Op::Write).empty()) << "nothing reached the line";
    EXPECT_EQ(failreport::NotedReason(), "Unable to configure /dev/ttyS0: Invalid argument");
  }
}

// Both contacts run at the rate the command line asked for.
TEST_F(HandshakeTest, EveryContactRunsAtTheLineRate) {
  InstallChip(GoodChip(2));
  LineRate = 230400;
  GetHardwareVersion();
  TalkToHardware(0, 0);
  // One SetParams call for each contact: the detection and the download.
  const auto settings = fakeserial::CallsOf(Op::SetParams);
  ASSERT_EQ(settings.size(), 2u);
  for (const auto& c : settings) {
    EXPECT_EQ(c.Count, 230400);
    // Eight data bits, no parity, one stop bit and no flags, every time.
    EXPECT_EQ(c.ByteSize, 8);
    EXPECT_EQ(c.Parity, NoneParity);
    EXPECT_EQ(c.StopBits, 1);
    EXPECT_EQ(c.Flags, 0u);
  }
}

}  // namespace
