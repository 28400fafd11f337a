// The port transport: chunked writes, the refill of the receive buffer, and
// the one failure path with its reasons.
#include "tests/unit/enginetest.h"

using namespace bootlink;
using enginetest::Lines;
using fakeserial::Op;

namespace {

using TransportTest = EngineTest;

struct ChunkCase {
  int Queued;
  std::vector<int32_t> Writes;
};

class ChunkTest : public EngineTest, public ::testing::WithParamInterface<ChunkCase> {};

// With 600 queued, the 256th and 512th TByte each write a full buffer and TComm sends the
// remaining 88; with exactly 256, TComm still issues one write of 0 bytes, and with none queued
// that single empty write is all there is.
TEST_P(ChunkTest, QueuedBytesLeaveInChunksOf256ThenTheRest) {
  OpenComm();
  // The value i*7, truncated to a byte, makes a misplaced or repeated chunk show up in the
  // byte-by-byte check below.
  for (int i = 0; i < GetParam().Queued; ++i) TByte(static_cast<uint8_t>(i * 7));
  TComm();
  EXPECT_EQ(fakeserial::WriteSizes(), GetParam().Writes);
  const auto written = fakeserial::Written();
  ASSERT_EQ(written.size(), static_cast<size_t>(GetParam().Queued));
  for (int i = 0; i < GetParam().Queued; ++i) ASSERT_EQ(written[i], static_cast<uint8_t>(i * 7)) << "byte " << i;
  EXPECT_EQ(TxBuffLength, 0u);
  EXPECT_EQ(Output(), "");
}

INSTANTIATE_TEST_SUITE_P(Transport, ChunkTest,
                         ::testing::Values(ChunkCase{255, {255}}, ChunkCase{256, {256, 0}},
                                           ChunkCase{600, {256, 256, 88}}, ChunkCase{0, {0}}));

// The queue holds 255 bytes without writing; adding the 256th sends the whole buffer at once, so
// no TComm is needed to flush it.
TEST_F(TransportTest, TheFullBufferIsWrittenDuringThe256thByte) {
  OpenComm();
  for (int i = 0; i < 255; ++i) TByte(0x55);
  EXPECT_TRUE(fakeserial::CallsOf(Op::Write).empty());
  TByte(0x55);
  EXPECT_EQ(fakeserial::WriteSizes(), std::vector<int32_t>{256});
  EXPECT_EQ(TxBuffLength, 0u);
}

TEST_F(TransportTest, OpenCommUsesTheBootLoadersLineAndEmptiesBothBuffers) {
  // Left over from an earlier contact: unsent and unread bytes.
  TxBuffLength = 17;
  // These leftovers prove that OpenComm resets both the transmit queue and the receive window.
  RxBuffStart = 3;
  RxBuffEnd = 40;
  OpenComm();
  EXPECT_TRUE(CommOpen);
  EXPECT_EQ(CommHandle, fakeserial::NextHandle);
  EXPECT_EQ(TxBuffLength, 0u);
  EXPECT_EQ(RxBuffStart, 0u);
  EXPECT_EQ(RxBuffEnd, 0u);
  // Opening makes exactly two calls, open and then the line settings, with no purge or write in
  // between.
  ASSERT_EQ(fakeserial::Calls.size(), 2u);
  EXPECT_EQ(fakeserial::Calls[0].Kind, Op::Open);
  EXPECT_EQ(fakeserial::Calls[0].Name, "/dev/ttyS0");
  const auto& params = fakeserial::Calls[1];
  EXPECT_EQ(params.Kind, Op::SetParams);
  EXPECT_EQ(params.Handle, fakeserial::NextHandle);
  EXPECT_EQ(params.Count, 115200);
  EXPECT_EQ(params.ByteSize, 8);
  EXPECT_EQ(params.Parity, NoneParity);
  EXPECT_EQ(params.StopBits, 1);
  // A Flags value of 0 means no RTS/CTS flow control is requested.
  EXPECT_EQ(params.Flags, 0u);
  // Nothing of the old queue goes out.
  TComm();
  EXPECT_EQ(fakeserial::WriteSizes(), std::vector<int32_t>{0});
}

TEST_F(TransportTest, RCommAsksFor256AndTakesWhatHasArrived) {
  OpenComm();
  RComm();  // nothing there: no error, buffer empty
  EXPECT_EQ(RxBuffStart, 0u);
  EXPECT_EQ(RxBuffEnd, 0u);
  std::vector<uint8_t> many(300);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
  // Of the 300 bytes delivered, the first refill takes 256 and the second takes the remaining 44,
  // because every read asks for 256.
  fakeserial::Deliver(many);
  RxBuffStart = 5;  // a refill starts again at index 0
  RComm();
  EXPECT_EQ(RxBuffStart, 0u);
  EXPECT_EQ(RxBuffEnd, 256u);
  EXPECT_EQ(RxBuff[255], 255);
  // The second refill starts again at index 0, so RxBuff[0] holds byte 256, whose value truncates
  // to 0.
  RComm();
  EXPECT_EQ(RxBuffEnd, 44u);
  EXPECT_EQ(RxBuff[0], 0);  // byte 256
  for (const auto& read : fakeserial::CallsOf(Op::Read)) EXPECT_EQ(read.Count, 256);
  EXPECT_EQ(Output(), "");
}

// Closing does not drop the queued byte; only the next OpenComm clears it.
TEST_F(TransportTest, CloseCommClosesTheHandleAndKeepsTheBuffers) {
  OpenComm();
  TByte(1);
  CloseComm();
  EXPECT_FALSE(CommOpen);
  ASSERT_EQ(fakeserial::CallsOf(Op::Close).size(), 1u);
  EXPECT_EQ(fakeserial::CallsOf(Op::Close)[0].Handle, fakeserial::NextHandle);
  EXPECT_EQ(TxBuffLength, 1u);
}

// Output is collected in blocks, but whatever the engine does that may wait
// (a write to the line, a poll of it, a pause) comes after every line
// printed so far has gone out.
TEST_F(TransportTest, EveryLineIsOutBeforeTheEngineWaits) {
  // Waits is the call kind that counts as the engine waiting; Act makes the engine call under
  // test.
  struct Case {
    const char* Name;
    Op Waits;
    void (*Act)();
  };
  for (const Case& c : {Case{"TComm", Op::Write, [] { TComm(); }}, Case{"RComm", Op::Read, [] { RComm(); }},
                        Case{"DelayMilliseconds", Op::Delay, [] { DelayMilliseconds(25); }}}) {
    SCOPED_TRACE(c.Name);
    // All three cases run in one test, so the fake is reset each time to keep calls and handles
    // from leaking between cases.
    fakeserial::Reset();
    OpenComm();
    const std::string before = Output();
    failreport::WriteLine(std::string("before ") + c.Name);
    std::string seen = "(no call)";
    // The hook sees the output at the moment the waiting call is made; if that call never happens,
    // seen keeps "(no call)" and the check fails.
    fakeserial::OnCall = [&](const fakeserial::Call& Made) {
      if (Made.Kind == c.Waits) seen = Flushed().substr(before.size());
    };
    c.Act();
    EXPECT_EQ(seen, Lines({std::string("before ") + c.Name}));
  }
}

// ---- Failure reasons ----

struct FailureCase {
  const char* Name;
  Op Failing;
  int32_t Result;
  const char* Reason;
};

// An open fails on the first call; a write failure needs 256 queued bytes so that TByte itself
// triggers the write; any other failure comes from a read.
void Provoke(Op Failing) {
  if (Failing == Op::Open) {
    OpenComm();
    return;
  }
  OpenComm();
  if (Failing == Op::Write) {
    for (int i = 0; i < 256; ++i) TByte(0x92);
  } else {
    RComm();
  }
}

class FailureTest : public EngineTest, public ::testing::WithParamInterface<std::tuple<FailureCase, bool>> {};

TEST_P(FailureTest, ClosesThePortThenPrintsTheReasonOnlyInAbortMode) {
  const auto& [c, abortMode] = GetParam();
  AbortMode = abortMode;
  fakeserial::FailCall(c.Failing, 0, c.Result);
  // The count before the failure lets ExpectClosedBeforeLines check that Close came before the
  // lines printed afterwards.
  const uint64_t before = failreport::LinesWritten;
  EXPECT_THROW(Provoke(c.Failing), failreport::EAbort);
  const std::string reasonLine = std::string(c.Reason) + " /dev/ttyS0";
  // Only a port that cannot be opened says why, whatever AbortMode holds.
  const std::string why = c.Failing == Op::Open ? Lines({"Unable to open /dev/ttyS0: No such file or directory"}) : "";
  // For example, WriteShort in abort mode prints "Transmit stall on /dev/ttyS0" and then "Program
  // aborted"; in quiet mode only "Program aborted" appears.
  EXPECT_EQ(Output(), why + (abortMode ? Lines({reasonLine, "Program aborted"}) : Lines({"Program aborted"})));
  EXPECT_FALSE(CommOpen);
  if (c.Failing == Op::Open) {
    EXPECT_TRUE(fakeserial::CallsOf(Op::Close).empty()) << "nothing was open to close";
    EXPECT_TRUE(fakeserial::CallsOf(Op::SetParams).empty());
  } else {
    ExpectClosedBeforeLines(before);
    EXPECT_EQ(fakeserial::CallsOf(Op::Close)[0].Handle, fakeserial::NextHandle);
  }
}

// A write that returns -1 is reported as a write error; any other count that is not the 256 asked
// for (255, -2, 257) is reported as a stall.
INSTANTIATE_TEST_SUITE_P(
    Transport, FailureTest,
    ::testing::Combine(::testing::Values(FailureCase{"OpenFails", Op::Open, -1, "Unable to open"},
                                         FailureCase{"WriteFails", Op::Write, -1, "Unable to write to"},
                                         FailureCase{"WriteShort", Op::Write, 255, "Transmit stall on"},
                                         FailureCase{"WriteNegative", Op::Write, -2, "Transmit stall on"},
                                         FailureCase{"WriteLong", Op::Write, 257, "Transmit stall on"},
                                         FailureCase{"ReadFails", Op::Read, -1, "Unable to read from"}),
                       ::testing::Bool()),
    [](const auto& info) {
      // Names take the form WriteShort_AbortMode or WriteShort_Quiet.
      return std::string(std::get<0>(info.param).Name) + (std::get<1>(info.param) ? "_AbortMode" : "_Quiet");
    });

// The write returns 100 instead of 255, so TComm throws and the 255 bytes stay queued until the
// next OpenComm empties the queue.
TEST_F(TransportTest, AStallLeavesTheQueueForTheNextOpenToDrop) {
  fakeserial::FailCall(Op::Write, 0, 100);
  OpenComm();
  for (int i = 0; i < 255; ++i) TByte(0x92);
  EXPECT_THROW(TComm(), failreport::EAbort);
  EXPECT_EQ(TxBuffLength, 255u);
  OpenComm();
  EXPECT_EQ(TxBuffLength, 0u);
}

// With no port name, every reason line keeps the blank where the name would go, and the first line
// carries the system's error text.
TEST_F(TransportTest, AnEmptyPortNameLeavesTheReasonWithItsBlank) {
  CommString.clear();
  fakeserial::FailCall(Op::Open, 0, -1);
  fakeserial::LastError = "Port in use by another program";
  EXPECT_THROW(OpenComm(), failreport::EAbort);
  EXPECT_EQ(Output(), Lines({"Unable to open : Port in use by another program", "Unable to open ", "Program aborted"}));
}

// The caption is printed exactly as given, with its blanks, and an empty caption prints an empty
// line; hiding the form changes neither the caption nor the port.
TEST_F(TransportTest, StatusLinesPrintTheCaptionAsItIs) {
  ProgressFormStatusLabelCaption = "  Loading RAM ";
  ProgressFormStatusLabelRepaint();
  ProgressFormStatusLabelCaption.clear();
  ProgressFormStatusLabelRepaint();
  OpenComm();
  ProgressFormStatusLabelCaption = "kept";
  ProgressFormHide();
  EXPECT_EQ(ProgressFormStatusLabelCaption, "kept");
  EXPECT_TRUE(CommOpen);
  EXPECT_EQ(Output(), Lines({"  Loading RAM ", ""}));
}

// FinalizeModule clears only the strings: LongCount keeps its value, and no serial call is made.
TEST_F(TransportTest, ModuleEndEmptiesTheTextStringsOnly) {
  ProgressFormStatusLabelCaption = "Verifying RAM";
  LongCount = 3;
  FinalizeModule();
  EXPECT_EQ(CommString, "");
  EXPECT_EQ(ResetPinPort, "");
  EXPECT_EQ(ProgressFormStatusLabelCaption, "");
  EXPECT_EQ(LongCount, 3);
  EXPECT_TRUE(fakeserial::Calls.empty());
  EXPECT_EQ(Output(), "");
}

}  // namespace
