// The download contact: command, count, longs, acknowledgements and their
// failures, against a scripted chip on the fake port.
#include "tests/unit/enginetest.h"

using namespace bootlink;
using enginetest::ChipScript;
using enginetest::GoodChip;
using enginetest::InstallChip;
using enginetest::Lines;
using fakeserial::Op;

namespace {

using DownloadTest = EngineTest;

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> Pieces) {
  std::vector<uint8_t> out;
  for (const auto& p : Pieces) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Bytes written after the handshake of the (only) contact.
std::vector<uint8_t> AfterHandshake() {
  const auto all = fakeserial::Written();
  if (all.size() < enginetest::HandshakeLength) return {};
  return std::vector<uint8_t>(all.begin() + enginetest::HandshakeLength, all.end());
}

// Drops the echo bytes that follow the image (written one at a time).
std::vector<uint8_t> WithoutEchoes(std::vector<uint8_t> Bytes) {
  while (!Bytes.empty() && Bytes.back() == chipmodel::Echo) Bytes.pop_back();
  return Bytes;
}

ChipScript Acking(std::vector<uint8_t> Acks) {
  ChipScript s = GoodChip(1);
  s.Acks = std::move(Acks);
  return s;
}

// Command 1 with a count of 2: the engine must send the command, the count and exactly the first
// two longs, then wait once for the RAM verdict, which the scripted 0xFE answers.
TEST_F(DownloadTest, TwoLongsLeaveAsCommandCountAndLongs) {
  Buffer[0] = 1;
  Buffer[1] = 0xFFFFFFFF;
  Buffer[2] = 0x12345678;  // beyond the count: never sent
  InstallChip(Acking({0xFE}));
  TalkToHardware(2, 1);
  EXPECT_EQ(WithoutEchoes(AfterHandshake()),
            (std::vector<uint8_t>{0x93, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2,   // command 1
                                  0x9A, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2,   // count 2
                                  0x93, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2,   // 1
                                  0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xFB}));  // 0xFFFFFFFF
  // The command leaves in a write of its own, the count and longs in the next.
  const auto sizes = fakeserial::WriteSizes();
  // Writes 0 and 1 are the handshake, so index 2 is the command, 3 is the count with both longs (3
  // × 11 = 33 bytes) and 4 is the first echo of the wait.
  ASSERT_GE(sizes.size(), 5u);
  EXPECT_EQ(sizes[2], 11);
  EXPECT_EQ(sizes[3], 33);
  EXPECT_EQ(sizes[4], 1) << "then echo bytes, one per write";
  // Each long sent is listed in decimal before the wait begins, and "Verifying RAM" is the last
  // line of a successful RAM load.
  EXPECT_EQ(Output(), Lines({"reset DTR", "Loading RAM", "Buffer length : 2", " i :0 Buffer[i] :1",
                             " i :1 Buffer[i] :4294967295", "Verifying RAM"}));
  // A successful run closes the port and leaves version mode off.
  EXPECT_FALSE(CommOpen);
  EXPECT_FALSE(VersionMode);
  EXPECT_EQ(fakeserial::CallsOf(Op::Open).size(), 1u);
  EXPECT_EQ(fakeserial::CallsOf(Op::SetDTR).size(), 2u) << "one reset only";
}

// Command 0 stops after the command long. The count of 5 and the buffer are never sent, no
// acknowledgement is awaited, the port is closed as the last call and no status caption is set.
TEST_F(DownloadTest, CommandZeroSendsElevenBytesAndCloses) {
  InstallChip(GoodChip(1));
  TalkToHardware(5, 0);
  EXPECT_EQ(AfterHandshake(),
            (std::vector<uint8_t>{0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}));
  EXPECT_EQ(Output(), Lines({"reset DTR"}));
  EXPECT_EQ(fakeserial::Calls.back().Kind, Op::Close);
  EXPECT_EQ(fakeserial::CallsOf(Op::SetDTR).size(), 2u);
  EXPECT_EQ(ProgressFormStatusLabelCaption, "");
}

// One download command, the first byte its encoded long must start with, and how many
// acknowledgement waits the run takes: one for RAM alone, three when the EEPROM is programmed and
// verified.
struct CommandCase {
  uint8_t Command;
  uint8_t FirstByte;
  int Acks;
};

class CommandTest : public EngineTest, public ::testing::WithParamInterface<CommandCase> {};

// The top bit of 0x80000000 checks that a long is encoded and printed as unsigned (2147483648),
// and the trailing 0 checks that a zero long is still sent.
TEST_P(CommandTest, EachCommandAwaitsItsAcknowledgements) {
  Buffer[0] = 0x80000000;
  Buffer[1] = 77;
  Buffer[2] = 0;
  InstallChip(Acking({0xFE, 0xFE, 0xFE}));
  TalkToHardware(3, GetParam().Command);
  const auto sent = WithoutEchoes(AfterHandshake());
  // Command, count and three longs make 5 × 11 bytes once the echo bytes are stripped.
  ASSERT_EQ(sent.size(), 5u * 11);
  EXPECT_EQ(sent[0], GetParam().FirstByte);
  EXPECT_EQ(std::vector<uint8_t>(sent.begin(), sent.begin() + 11), enginetest::LongBytes(GetParam().Command));
  EXPECT_EQ(std::vector<uint8_t>(sent.begin() + 11, sent.end()),
            Concat({enginetest::LongBytes(3), enginetest::LongBytes(0x80000000), enginetest::LongBytes(77),
                    enginetest::LongBytes(0)}));
  std::string expected = Lines({"reset DTR", "Loading RAM", "Buffer length : 3", " i :0 Buffer[i] :2147483648",
                                " i :1 Buffer[i] :77", " i :2 Buffer[i] :0", "Verifying RAM"});
  if (GetParam().Acks == 3) expected += Lines({"Programming EEPROM", "Verifying EEPROM"});
  EXPECT_EQ(Output(), expected);
  // Every wait begins with an echo byte; the chip answers the first one.
  EXPECT_EQ(fakeserial::Written().size(), enginetest::HandshakeLength + 55 + GetParam().Acks);
  EXPECT_FALSE(CommOpen);
  EXPECT_EQ(fakeserial::Calls.back().Kind, Op::Close);
}

INSTANTIATE_TEST_SUITE_P(Download, CommandTest,
                         ::testing::Values(CommandCase{1, 0x93, 1}, CommandCase{2, 0x9A, 3},
                                           CommandCase{3, 0x9B, 3}));

// Each long differs from the others (the index times a constant, wrapping modulo 2^32), so a long
// sent out of place or sent twice changes the stream.
TEST_F(DownloadTest, TheLargestImageLeavesIn256ByteWrites) {
  for (int i = 0; i < MaxImageLongs; ++i) Buffer[i] = static_cast<uint32_t>(i) * 2654435761u;
  InstallChip(Acking({0xFE}));
  TalkToHardware(MaxImageLongs, 1);
  std::vector<uint8_t> expected = Concat({enginetest::LongBytes(1), enginetest::LongBytes(MaxImageLongs)});
  for (int i = 0; i < MaxImageLongs; ++i) {
    const auto bytes = enginetest::LongBytes(Buffer[i]);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  EXPECT_EQ(WithoutEchoes(AfterHandshake()), expected);
  // After the handshake (256 + 253) and the command (11): full chunks, then the rest.
  const auto sizes = fakeserial::WriteSizes();
  // The count and the longs form one stream of 11 bytes per long. For example, 2 longs give 33
  // bytes, which is no full chunk and one write of 33, as in the first test.
  const size_t stream = 11u * (1 + MaxImageLongs);
  // Index 3 is the first write after the command.
  for (size_t i = 3; i < 3 + stream / 256; ++i) ASSERT_EQ(sizes[i], 256) << "write " << i;
  EXPECT_EQ(sizes[3 + stream / 256], static_cast<int32_t>(stream % 256));
}

// The loader never hands over a count the chip cannot take; should one come,
// it is refused before the port is even opened.
TEST_F(DownloadTest, ACountTheChipCannotTakeNeverReachesIt) {
  struct Case {
    int32_t Count;
    const char* Reason;
  };
  // A count of zero is refused as empty. Counts past the image limit or past the buffer are
  // refused as too large, and so is -1, which is not reported as empty.
  for (const Case& c : {Case{0, "Empty image for"}, Case{MaxImageLongs + 1, "Image too large for"},
                        Case{BufferLongs + 5, "Image too large for"}, Case{-1, "Image too large for"}}) {
    SCOPED_TRACE(c.Count);
    // Each case starts from a clear call record, and start marks where this case's output begins.
    fakeserial::Reset();
    const size_t start = Output().size();
    InstallChip(Acking({0xFE}));
    AbortMode = true;
    EXPECT_THROW(TalkToHardware(c.Count, 1), failreport::EAbort);
    // Not even Open is called for a refused count.
    EXPECT_TRUE(fakeserial::Calls.empty());
    EXPECT_EQ(Output().substr(start), Lines({std::string(c.Reason) + " /dev/ttyS0", "Program aborted"}));
  }
}

// One way the acknowledgements go wrong: the bytes the chip gives, the status lines expected
// before the failure, and the reason line the failure must end with.
struct AckFailure {
  const char* Name;
  uint8_t Command;
  std::vector<uint8_t> Acks;
  std::vector<std::string> Captions;  // after "Verifying RAM"
  const char* Reason;
};

class AckFailureTest : public EngineTest, public ::testing::WithParamInterface<AckFailure> {};

TEST_P(AckFailureTest, ABadAcknowledgementEndsTheRunWithItsReason) {
  const AckFailure& c = GetParam();
  InstallChip(Acking(c.Acks));
  const uint64_t linesBefore = failreport::LinesWritten;
  Buffer[0] = 77;
  EXPECT_THROW(TalkToHardware(1, c.Command), failreport::EAbort);
  std::string expected =
      Lines({"reset DTR", "Loading RAM", "Buffer length : 1", " i :0 Buffer[i] :77", "Verifying RAM"});
  for (const auto& caption : c.Captions) expected += caption + "\n";
  expected += Lines({std::string(c.Reason) + " /dev/ttyS0", "Program aborted"});
  EXPECT_EQ(Output(), expected);
  ExpectClosedBeforeLines(linesBefore + 5 + c.Captions.size());
  EXPECT_EQ(fakeserial::CallsOf(Op::Close).size(), 1u);
}

// A 0xFF fails the wait it answers, so which wait receives it decides the reason, and command 3
// fails on RAM before any EEPROM caption. The bytes 0x00 and 0xF9 end the run as a lost chip. The
// last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(
    Download, AckFailureTest,
    ::testing::Values(AckFailure{"RamChecksum", 1, {0xFF}, {}, "RAM checksum error on"},
                      AckFailure{"RamChecksumBeforeEeprom", 3, {0xFF}, {}, "RAM checksum error on"},
                      AckFailure{"EepromProgramming", 2, {0xFE, 0xFF}, {"Programming EEPROM"},
                                 "EEPROM programming error on"},
                      AckFailure{"EepromVerify", 3, {0xFE, 0xFE, 0xFF},
                                 {"Programming EEPROM", "Verifying EEPROM"}, "EEPROM verify error on"},
                      AckFailure{"StrangeByte", 2, {0xFE, 0x00}, {"Programming EEPROM"}, "Hardware lost on"},
                      AckFailure{"EchoAsReply", 1, {0xF9}, {}, "Hardware lost on"}),
    [](const auto& info) { return std::string(info.param.Name); });

// Each case makes one fake call fail after the handshake. Calls are counted from 0, so writes 0
// and 1 are the handshake and write 2 is the command.
TEST_F(DownloadTest, PortFailuresAfterTheHandshakeAreExplained) {
  struct Case {
    Op Kind;
    int Nth;
    int32_t Result;
    const char* Reason;
    int Lines;  // lines printed before the failure
  };
  // With 200 longs the stream is 11 × 201 = 2211 bytes, which writes 3 to 11 carry as 8 full
  // chunks and 163 bytes, so write 12 is the first echo. A result of 255 is one byte short of a
  // chunk. The 204 lines are three header lines, 200 longs and "Verifying RAM".
  for (const Case& k : {Case{Op::Write, 2, -1, "Unable to write to", 1},      // the command
                        Case{Op::Write, 3, 255, "Transmit stall on", 26},     // first chunk, during long 22
                        Case{Op::Write, 12, -1, "Unable to write to", 204},   // first echo byte
                        Case{Op::Read, 2, -1, "Unable to read from", 204}}) { // first look for the bit
    SCOPED_TRACE(k.Reason);
    fakeserial::Reset();
    const size_t start = Output().size();
    for (int i = 0; i < 200; ++i) Buffer[i] = static_cast<uint32_t>(i);
    InstallChip(Acking({0xFE}));
    fakeserial::FailCall(k.Kind, k.Nth, k.Result);
    const uint64_t before = failreport::LinesWritten;
    EXPECT_THROW(TalkToHardware(200, 1), failreport::EAbort);
    const std::string out = Output().substr(start);
    EXPECT_TRUE(out.ends_with(std::string(k.Reason) + " /dev/ttyS0\nProgram aborted\n")) << out;
    EXPECT_EQ(fakeserial::CallsOf(Op::Close).size(), 1u);
    // The close is recorded after exactly k.Lines lines, so the reason line comes after the close
    // in every case.
    EXPECT_EQ(fakeserial::CallsOf(Op::Close)[0].Lines, before + static_cast<uint64_t>(k.Lines));
  }
}

// With no reply to the handshake, the engine writes the host's handshake and nothing more.
TEST_F(DownloadTest, NoChipEndsBeforeAnythingIsSent) {
  InstallChip(ChipScript{});
  EXPECT_THROW(TalkToHardware(1, 1), failreport::EAbort);
  EXPECT_EQ(fakeserial::Written(), enginetest::HostHandshake());
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted", "No Propeller hardware found on /dev/ttyS0",
                             "Program aborted"}));
}

// The acknowledgement waits: an echo byte and 25 ms per pass, until the
// time-out in ticks of 10 ms; 2500 ticks are 25 s, 5000 are 50 s.
struct AckTimeout {
  uint8_t Command;
  std::vector<uint8_t> Acks;  // given before the wait that times out
  // Fake time from the first echo of the failing wait to the close.
  uint64_t WaitUs;
  // Echo bytes written in the failing wait, counting its first.
  size_t Echoes;
  const char* Caption;
};

class AckTimeoutTest : public EngineTest, public ::testing::WithParamInterface<AckTimeout> {};

TEST_P(AckTimeoutTest, ASilentChipIsLostExactlyAtTheTimeout) {
  const AckTimeout& c = GetParam();
  InstallChip(Acking(c.Acks));
  fakeserial::ReadQuantumUs = 0;  // time moves only with the pauses
  EXPECT_THROW(TalkToHardware(1, c.Command), failreport::EAbort);
  // The last wait starts with the echo byte after the last answered one.
  const auto writes = fakeserial::CallsOf(Op::Write);
  const size_t firstEcho = 4 + c.Acks.size();  // 256, 253, command, count and long; one echo per answered wait
  ASSERT_GT(writes.size(), firstEcho);
  const auto closes = fakeserial::CallsOf(Op::Close);
  ASSERT_EQ(closes.size(), 1u);
  // For example, command 3 with two answers has the first echo of its third wait at write 6. The
  // close must come 25 000 000 µs after that echo, with 1000 echoes at 25 ms each.
  EXPECT_EQ(closes[0].TimeUs - writes[firstEcho].TimeUs, c.WaitUs);
  EXPECT_EQ(writes.size() - firstEcho, c.Echoes);
  EXPECT_TRUE(Output().ends_with(std::string(c.Caption) + "\nHardware lost on /dev/ttyS0\nProgram aborted\n"));
}

// The second wait of command 2, shown by its "Programming EEPROM" caption, is allowed 50 s, twice
// the others.
INSTANTIATE_TEST_SUITE_P(Download, AckTimeoutTest,
                         ::testing::Values(AckTimeout{1, {}, 25000000, 1000, "Verifying RAM"},
                                           AckTimeout{2, {0xFE}, 50000000, 2000, "Programming EEPROM"},
                                           AckTimeout{3, {0xFE, 0xFE}, 25000000, 1000, "Verifying EEPROM"}));

// Setting AckAfterEchoes to 1000 puts the answer on the same echo after which the time-out test
// above gives up, so a reply to the last echo of a wait must still be read.
TEST_F(DownloadTest, ALateButTimelyAcknowledgementIsAccepted) {
  ChipScript s = Acking({0xFE});
  s.AckAfterEchoes = 1000;  // answered to the last echo byte before 25 s
  InstallChip(s);
  fakeserial::ReadQuantumUs = 0;
  TalkToHardware(1, 1);
  EXPECT_FALSE(CommOpen);
  // The handshake's two writes, the command, the count with its long, then the 1000 echoes of the
  // single wait.
  EXPECT_EQ(fakeserial::CallsOf(Op::Write).size(), 4u + 1000);
}

}  // namespace
