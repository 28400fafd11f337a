/*
 * Plays the chip on the fake port and prepares each engine test. InstallChip resets the chip's
 * state and hooks Respond into the fake port, which hands it each call it records. Respond numbers
 * contacts by successful opens and schedules a contact's reply once the whole handshake has been
 * written. In the last scripted contact it also answers echo bytes with the scripted
 * acknowledgements. The fixture resets the engine's globals and the fake port before each test and
 * sends all output to a memory file, which Output and Flushed read back from its start.
 */
#include "tests/unit/enginetest.h"

#include <sys/mman.h>
#include <unistd.h>

namespace enginetest {

namespace {

// Shared by all Respond calls and cleared only by InstallChip. Contact stays at -1 until the first
// successful Open, so writes before it are ignored.
struct ChipState {
  ChipScript Script;
  int Contact = -1;          // index of the current contact
  size_t WrittenInContact = 0;
  size_t AcksGiven = 0;
  int EchoesSinceAck = 0;
};
ChipState Chip;

void Respond(const fakeserial::Call& C) {
  using fakeserial::Op;
  if (C.Kind == Op::Open && C.Result != -1) {
    ++Chip.Contact;
    Chip.WrittenInContact = 0;
    Chip.EchoesSinceAck = 0;
    return;
  }
  if (C.Kind != Op::Write || C.Result <= 0 || Chip.Contact < 0) return;
  const size_t before = Chip.WrittenInContact;
  // Counts the bytes the call reports as written, so a short write moves the count only by its
  // result.
  Chip.WrittenInContact += static_cast<size_t>(C.Result);
  const auto contact = static_cast<size_t>(Chip.Contact);
  // The reply is scheduled only on the write that crosses the handshake length, once per contact,
  // and that write is never taken as an echo.
  if (before < HandshakeLength && Chip.WrittenInContact >= HandshakeLength) {
    if (contact < Chip.Script.Replies.size())
      fakeserial::DeliverAt(fakeserial::NowUs + Chip.Script.LatencyUs, Chip.Script.Replies[contact]);
    return;
  }
  const bool lastContact = contact + 1 == Chip.Script.Replies.size();
  // Because of short-circuiting, the counter moves only when all earlier tests hold, so only
  // single echo bytes in the last contact count. Once the acks run out, nothing more is answered.
  if (before >= HandshakeLength && lastContact && C.Bytes.size() == 1 && C.Bytes[0] == chipmodel::Echo &&
      Chip.AcksGiven < Chip.Script.Acks.size() && ++Chip.EchoesSinceAck >= Chip.Script.AckAfterEchoes) {
    fakeserial::DeliverAt(fakeserial::NowUs + Chip.Script.LatencyUs, {Chip.Script.Acks[Chip.AcksGiven++]});
    // Each later wait again needs AckAfterEchoes echoes before it is answered.
    Chip.EchoesSinceAck = 0;
  }
}

}  // namespace

std::string Lines(std::initializer_list<std::string> Items) {
  std::string text;
  for (const std::string& line : Items) text += line + "\n";
  return text;
}

void InstallChip(const ChipScript& Script) {
  Chip = ChipState{};
  Chip.Script = Script;
  // Replaces any earlier responder instead of chaining to it.
  fakeserial::OnCall = Respond;
}

ChipScript GoodChip(int Contacts, uint8_t Version) {
  ChipScript script;
  for (int i = 0; i < Contacts; ++i) script.Replies.push_back(ChipReply(Version));
  return script;
}

std::vector<uint8_t> WrittenInContact(int N) {
  std::vector<uint8_t> out;
  int contact = -1;
  for (const fakeserial::Call& c : fakeserial::Calls) {
    // Contacts are numbered by every recorded Open, including failed ones.
    if (c.Kind == fakeserial::Op::Open) ++contact;
    if (c.Kind == fakeserial::Op::Write && contact == N) out.insert(out.end(), c.Bytes.begin(), c.Bytes.end());
  }
  return out;
}

}  // namespace enginetest

void EngineTest::SetUp() {
  fakeserial::Reset();
  using namespace bootlink;
  // Every engine global is reset so that no test sees state an earlier one left, including the
  // port name that failure messages end with.
  Buffer.fill(0);
  LongCount = 0;
  CommString = "/dev/ttyS0";
  ResetPinPort = "-";
  CommOpen = false;
  CommHandle = 0;
  TxBuffLength = 0;
  TxBuff.fill(0);
  RxBuffStart = 0;
  RxBuffEnd = 0;
  RxBuff.fill(0);
  LFSR = 0;
  Version = 0;
  VersionMode = false;
  AbortMode = true;
  ProgressFormStatusLabelCaption.clear();
  LineRate = DefaultLineRate;
  PortRate = DefaultLineRate;
  FastLoading = false;
  FastRate = 0;
  LineFreeUs = 0;
  SettingsRefused = false;
  PinExportUs = 0;
  PinExported = false;
  failreport::ClearNotedReason();
  failreport::QuietOutput = false;

  // Output goes to an anonymous memory file that lasts only as long as this descriptor.
  CaptureFd = memfd_create("output", 0);
  ASSERT_NE(CaptureFd, -1);
  SavedFd = failreport::OutputFd;
  failreport::OutputFd = CaptureFd;
  // LinesWritten keeps counting across tests, so LinesAtStart marks this test's first line.
  LinesAtStart = failreport::LinesWritten;
}

void EngineTest::TearDown() {
  // Lines a failing test left pending go to this test's file, not the next.
  try {
    // A flush error is swallowed so that the output descriptor is still restored.
    failreport::FlushOutput();
  } catch (...) {
  }
  failreport::OutputFd = SavedFd;
  if (CaptureFd != -1) close(CaptureFd);
  // Without this, the scripted chip would keep answering in tests that install none.
  fakeserial::OnCall = nullptr;
}

std::string EngineTest::Output() {
  failreport::FlushOutput();
  return Flushed();
}

std::string EngineTest::Flushed() const {
  std::string text;
  char block[4096];
  for (off_t at = 0;;) {
    // pread leaves the file offset where the engine's writes left it, so reading back never
    // disturbs the capture.
    const ssize_t n = pread(CaptureFd, block, sizeof block, at);
    if (n <= 0) break;
    text.append(block, static_cast<size_t>(n));
    at += n;
  }
  return text;
}

void EngineTest::ExpectClosedBeforeLines(uint64_t FromLine) {
  const auto closes = fakeserial::CallsOf(fakeserial::Op::Close);
  ASSERT_FALSE(closes.empty()) << "the port was never closed";
  EXPECT_EQ(closes.back().Lines, FromLine) << "a line was printed before the port was closed";
  EXPECT_GT(failreport::LinesWritten, FromLine);
  EXPECT_FALSE(bootlink::CommOpen);
}
