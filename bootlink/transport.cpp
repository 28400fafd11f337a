// Port transport, status lines and the one failure path of the engine.
//
// Outgoing bytes are collected in TxBuff and leave in writes of 256 bytes as
// the buffer fills, plus one shorter write when a transfer ends (TComm). The
// receive side refills RxBuff with whatever the port has, waiting on the port
// at most as long as the bit receiver asks: all time-outs are the bit
// receiver's, counted on the tick counter.
#include <algorithm>

#include "bootlink/bootlink.h"
#include "failreport/failreport.h"
#include "platform/platform.h"

namespace bootlink {

using failreport::WriteLine;

// The boot loader's line: LineRate (115200 unless asked otherwise), 8 data
// bits, no parity, 1 stop bit, no flow control.
//
// A port that cannot be opened is the one handshake failure whose cause the
// user can fix at the desk (a missing device, a missing group, a port held
// by another program), so its reason is told at once, whatever AbortMode
// says; the "no chip found" lines that follow stay as they are. A port that
// opens but refuses the settings (a rate its driver cannot run) is no
// missing chip at all: its reason is told, and SettingsRefused makes the
// handshake pass the abort on instead of reporting "no chip".
void OpenComm() {
  CommOpen = false;
  SettingsRefused = false;
  CommHandle = SerOpen(CommString);
  if (CommHandle == -1) {
    WriteReason("Unable to open " + CommString + ": " + SerLastError());
    CommError("Unable to open");
  }
  CommOpen = true;
  PortRate = LineRate;
  if (SerSetParams(CommHandle, LineRate, 8, NoneParity, 1, 0) == -1) {
    WriteReason("Unable to configure " + CommString + ": " + SerLastError());
    SettingsRefused = true;
    CommError("Unable to configure");
  }
  TxBuffLength = 0;
  RxBuffStart = 0;
  RxBuffEnd = 0;
  LineFreeUs = 0;
}

void CloseComm() {
  SerClose(CommHandle);
  CommOpen = false;
}

void TByte(uint8_t X) {
  TxBuff[TxBuffLength] = X;
  ++TxBuffLength;
  if (TxBuffLength == TxBuffSize) TComm();
}

// The whole queue goes in one write; a short write is fatal (no resend), so
// the chip never sees a stream with a hole in it. The write returns once the
// port has taken the bytes, long before the line has carried them: their
// time on the line (10 bits a byte, after whatever was still queued) is
// added to LineFreeUs.
void TComm() {
  FlushBeforeWait();
  const uint64_t startUs = ClockMicroseconds();
  const int32_t BytesWritten = SerWrite(CommHandle, TxBuff.data(), static_cast<int32_t>(TxBuffLength));
  if (BytesWritten == -1) CommError("Unable to write to");
  if (static_cast<int64_t>(BytesWritten) != static_cast<int64_t>(TxBuffLength)) CommError("Transmit stall on");
  const uint64_t onTheLineUs = (static_cast<uint64_t>(TxBuffLength) * 10u * 1000000u + PortRate - 1) / PortRate;
  LineFreeUs = std::max(LineFreeUs, startUs) + onTheLineUs;
  TxBuffLength = 0;
}

void RComm(int32_t WaitMs) {
  RxBuffStart = 0;
  RxBuffEnd = 0;
  FlushBeforeWait();
  const int32_t BytesRead = SerReadWait(CommHandle, RxBuff.data(), static_cast<int32_t>(RxBuffSize), WaitMs);
  if (BytesRead == -1) CommError("Unable to read from");
  RxBuffEnd = static_cast<uint32_t>(BytesRead);
}

// Ports and USB adapters say their queue is empty while the last bytes are
// still in flight (tcdrain is no help), so the time is worked out from what
// was written: whole milliseconds, rounded up. (At the lowest rates a full
// queue takes minutes; the pause goes in pieces that DelayMilliseconds'
// 16-bit count can hold.)
void AwaitLineDrained() {
  for (uint64_t nowUs = ClockMicroseconds(); LineFreeUs > nowUs; nowUs = ClockMicroseconds()) {
    const uint64_t ms = std::min<uint64_t>((LineFreeUs - nowUs + 999) / 1000, 60000);
    DelayMilliseconds(static_cast<uint32_t>(ms));
  }
}

// The port is closed before anything is printed, so that whatever happens to
// the output, the device is released. The reason is shown only while
// AbortMode is true: inside the handshake a failure just means "no chip".
void CommError(const std::string& Msg) {
  if (CommOpen) CloseComm();
  if (AbortMode) {
    ProgressFormHide();
    WriteReason(Msg + " " + CommString);
  }
  WriteLine("Program aborted");
  throw failreport::EAbort();
}

void HardwareLostError() { CommError("Hardware lost on"); }

void FlushBeforeWait() { failreport::FlushOutput(); }

void WriteReason(const std::string& Line) {
  WriteLine(Line);
  failreport::NoteReason(Line);
}

// "checking RAM 2.3 s": the phase, then the time since the run began.
void ReportProgress(const std::string& Phase) {
  const uint64_t elapsedUs = ClockMicroseconds() - failreport::RunStartUs;
  const uint64_t tenths = elapsedUs / 100000;
  failreport::ShowProgress("chipfeed: " + Phase + " " + std::to_string(tenths / 10) + "." +
                           std::to_string(tenths % 10) + " s");
}

void ProgressFormStatusLabelRepaint() { WriteLine(ProgressFormStatusLabelCaption); }

// chipfeed has no progress window; the status lines are printed instead.
void ProgressFormHide() {}

}  // namespace bootlink
