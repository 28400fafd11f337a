// Fast RAM loading ("-f"): the download contact loads our stage 2 through
// the boot ROM, then gives the image to stage 2 at a line rate the ROM could
// never take. The protocol is stage 2's (bootlink/stage2.h).
#include <algorithm>
#include <array>

#include "bootlink/bootlink.h"
#include "bootlink/stage2.h"
#include "failreport/failreport.h"
#include "platform/platform.h"

namespace bootlink {

using failreport::WriteLine;

namespace {

// The standard rates stage 2 may run at, highest first.
constexpr std::array<int32_t, 5> FastRates = {1000000, 921600, 576000, 500000, 460800};
// Stage 2's receiver wants this many chip clocks a bit at least.
constexpr int64_t FastClocksPerBit = 16;
// Longs per cog in a block: 2,048 longs, 8 KB on the line (a block that
// comes in damaged costs that again; each block costs a turn of the line).
constexpr int32_t BlockPairs = 1024;

// While the ROM works out stage 2's checksum, echo bytes go out this often:
// the ROM answers the second echo byte after it is ready, and stage 2 starts
// 400,000 chip clocks after that answer.
constexpr int32_t StageEchoMs = 2;
// Calibration bytes at the ROM's rate go out every 320 bit times (at least
// a millisecond) until stage 2 answers; it starts at most about 60 ms after
// the ROM's answer (at 8 MHz). A second is as long as the handshake allows
// for a bit.
constexpr int64_t CalibrationEveryBits = 320;
constexpr uint64_t StageStartLimitUs = 1000000;
// The pause before the switch to the fast rate, once every byte of the old
// rate is off the line: stage 2 waits for 512 bit times of quiet at the
// ROM's rate before it measures again (calibration bytes may have crossed
// its answer); this is half as long again.
constexpr int64_t SwitchPauseBits = 768;

// Whole milliseconds, rounded up, for Bits bit times at the port's rate.
int32_t BitsMs(int64_t Bits) { return static_cast<int32_t>((Bits * 1000 + PortRate - 1) / PortRate); }
// How long stage 2 may take to answer a calibration byte and a block
// (reading a block back takes about 3 ms at 8 MHz), and the image at the end
// (summing all of RAM twice, well under 0.2 s at 8 MHz). The waits are far
// longer than the chip needs: they cost nothing while it answers, and a USB
// adapter's latency or a busy host must not read as a lost chip. A second
// is what the handshake allows for one bit.
constexpr int32_t AnswerWaitMs = 1000;
constexpr int32_t FinalWaitMs = 2000;

void ShowStatus(const char* Caption) {
  ProgressFormStatusLabelCaption = Caption;
  ProgressFormStatusLabelRepaint();
}

// The next byte from the chip, waiting up to WaitMs for it; -1 for none.
int32_t RByte(int32_t WaitMs) {
  if (RxBuffStart == RxBuffEnd) RComm(WaitMs);
  if (RxBuffStart == RxBuffEnd) return -1;
  return RxBuff[RxBuffStart++];
}

// A long as stage 2 takes it: 4 bytes, least significant first.
void TRaw(uint32_t X) {
  for (int b = 0; b < 4; ++b) TByte(static_cast<uint8_t>(X >> (8 * b)));
}

// Step 1: calibration bytes at the ROM's rate until stage 2, once it runs,
// answers with the 8 bit times it measured in its own clocks; from them the
// chip's clock.
// Once the time is up there is one last look without sending: a host that
// was kept from running for a while must not give up with the answer
// already in its buffer.
int64_t MeasureChipClock() {
  const uint64_t startUs = ClockMicroseconds();
  for (;;) {
    const bool late = ClockMicroseconds() - startUs >= StageStartLimitUs;
    if (!late) {
      TByte(Stage2Calibration);
      TComm();
    }
    const int32_t low = RByte(late ? 0 : BitsMs(CalibrationEveryBits));
    if (low < 0) {
      if (late) HardwareLostError();
      continue;
    }
    const int32_t high = RByte(AnswerWaitMs);
    if (high < 0) HardwareLostError();
    return static_cast<int64_t>(low | high << 8) * LineRate / 8;
  }
}

// Switches the port to Rate once the line has carried what was written,
// without flushing it (a flush of the port is what the simulated chip takes
// for a reset, and there is nothing to throw away).
void SwitchRate(int32_t Rate) {
  AwaitLineDrained();
  DelayMilliseconds(static_cast<uint32_t>(BitsMs(SwitchPauseBits)));
  if (SerSetRate(CommHandle, Rate) == -1) {
    WriteReason("Unable to configure " + CommString + ": " + SerLastError());
    AbortMode = false;  // the reason is out already
    CommError("Unable to configure");
  }
  PortRate = Rate;
  LineFreeUs = 0;
  RxBuffStart = 0;
  RxBuffEnd = 0;
}

// Stage 2's one-byte answer; anything but the expected bytes, or nothing,
// means it is lost.
int32_t Answer(int32_t WaitMs) {
  FlushBeforeWait();
  const int32_t byte = RByte(WaitMs);
  if (byte < 0) HardwareLostError();
  return byte;
}

// One block: both cogs' headers, the longs from First, A's checksum and B's
// pad, sent once more when stage 2 asks; true when stage 2 took it.
bool SendBlock(int32_t First, int32_t Count, int32_t Pairs) {
  const uint32_t headerA = static_cast<uint32_t>(4 * First) | static_cast<uint32_t>(Pairs) << 16;
  uint32_t sum = headerA;
  TRaw(headerA);
  TRaw(headerA + 4);
  TRaw(~headerA);
  TRaw(~(headerA + 4));
  for (int32_t i = 0; i < 2 * Pairs; ++i) {
    const uint32_t value = i < Count ? Buffer[First + i] : 0;
    TRaw(value);
    sum += value;
  }
  TRaw(sum);
  TRaw(0);
  TComm();
  const uint64_t nowUs = ClockMicroseconds();
  const int32_t onTheLineMs = LineFreeUs > nowUs ? static_cast<int32_t>((LineFreeUs - nowUs) / 1000) : 0;
  const int32_t answer = Answer(onTheLineMs + AnswerWaitMs);
  if (answer == Stage2Ok) return true;
  if (answer != Stage2Again) HardwareLostError();
  return false;
}

}  // namespace

int32_t ChooseFastRate(int64_t ChipClockHz) {
  for (int32_t rate : FastRates)
    if (ChipClockHz / rate >= FastClocksPerBit) return rate;
  return FastRates.back();
}

void FastLoadToHardware(int32_t LongCount) {
  VersionMode = false;
  if (LongCount < 1 || LongCount > MaxImageLongs) CommError("Image too large for");
  FindAnyHardware();

  // Stage 2 through the boot ROM, as any program: command 1, its count,
  // its longs, and the ROM's RAM checksum.
  const std::vector<uint32_t> stage = Stage2Image();
  ShowStatus("Loading stage 2");
  TLong(1);
  TLong(static_cast<uint32_t>(stage.size()));
  for (uint32_t value : stage) TLong(value);
  TComm();
  ReportProgress("loading stage 2");
  if (RBit(true, RamChecksumTicks, StageEchoMs) == 1) CommError("RAM checksum error on");

  // Stage 2's own exchange.
  const int64_t clockHz = MeasureChipClock();
  FastRate = ChooseFastRate(clockHz);
  WriteLine("Fast rate : " + std::to_string(FastRate));
  SwitchRate(FastRate);
  TByte(Stage2Calibration);
  TComm();
  if (Answer(AnswerWaitMs) != Stage2Ready) HardwareLostError();

  ShowStatus("Loading RAM");
  WriteLine("Buffer length : " + std::to_string(LongCount));
  for (int32_t first = 0; first < LongCount; first += 2 * BlockPairs) {
    const int32_t count = std::min(LongCount - first, 2 * BlockPairs);
    const int32_t pairs = (count + 1) / 2;
    ReportProgress("loading " + std::to_string(static_cast<int64_t>(first) * 100 / LongCount) + "%");
    for (int32_t i = first; i < first + count; ++i)
      WriteLine(" i :" + std::to_string(i) + " Buffer[i] :" + std::to_string(Buffer[i]));
    if (!SendBlock(first, count, pairs) && !SendBlock(first, count, pairs)) CommError("RAM checksum error on");
  }

  // The end: the image's length and the sum of its longs; stage 2 checks
  // what RAM holds, as the ROM would, and starts it.
  ShowStatus("Verifying RAM");
  ReportProgress("checking RAM");
  uint32_t sum = 0;
  for (int32_t i = 0; i < LongCount; ++i) sum += Buffer[i];
  const uint32_t end = static_cast<uint32_t>(4 * LongCount);
  TRaw(end);
  TRaw(0);
  TRaw(~end);
  TRaw(~0u);
  TRaw(sum);
  TRaw(0);
  TComm();
  const int32_t verdict = Answer(FinalWaitMs);
  if (verdict == Stage2BadImage) CommError("RAM checksum error on");
  if (verdict == Stage2NotStarted) CommError("Program not started on");
  if (verdict != Stage2Ok) HardwareLostError();
  CloseComm();
  ProgressFormHide();
}

}  // namespace bootlink
