// The download: the second contact of a run. After the handshake the host
// sends the command; for commands 1 to 3 the count and the longs follow, and
// the chip answers one acknowledgement bit per phase (0 = good): the RAM
// checksum, and for the EEPROM commands 2 and 3 the programming and verify.
#include "bootlink/bootlink.h"
#include "failreport/failreport.h"

namespace bootlink {

using failreport::WriteLine;

namespace {

void ShowStatus(const char* Caption) {
  ProgressFormStatusLabelCaption = Caption;
  ProgressFormStatusLabelRepaint();
}

// One acknowledgement: echo bytes every 25 ms until the chip answers.
void AwaitAcknowledgement(const char* Caption, const char* Phase, int32_t Timeout, const char* Reason) {
  ShowStatus(Caption);
  ReportProgress(Phase);
  if (RBit(true, Timeout) == 1) CommError(Reason);
}

// How often the progress line moves while the longs go out.
constexpr int32_t ProgressEveryLongs = 64;

void ReportLoading(int32_t Sent, int32_t Total) {
  ReportProgress("loading " + std::to_string(static_cast<int64_t>(Sent) * 100 / Total) + "%");
}

}  // namespace

void TalkToHardware(int32_t LongCount, uint8_t Command) {
  VersionMode = false;
  // Only 1 to 8,192 longs can load (MaxImageLongs): any other count would
  // leave the chip silent, and a count beyond the buffer would send memory
  // that is not the image. The loader never asks for one; refuse before the
  // chip is touched rather than send what cannot succeed.
  // (A negative count would go out as a huge unsigned one.)
  if (LongCount < 0 || (Command > 0 && LongCount > MaxImageLongs)) CommError("Image too large for");
  if (Command > 0 && LongCount == 0) CommError("Empty image for");
  FindAnyHardware();
  TLong(Command);
  TComm();
  if (Command > 0) {
    ShowStatus("Loading RAM");
    TLong(static_cast<uint32_t>(LongCount));
    WriteLine("Buffer length : " + std::to_string(LongCount));
    for (int32_t I = 0; I < LongCount; ++I) {
      if (I % ProgressEveryLongs == 0) ReportLoading(I, LongCount);
      WriteLine(" i :" + std::to_string(I) + " Buffer[i] :" + std::to_string(Buffer[I]));
      TLong(Buffer[I]);
    }
    TComm();
    AwaitAcknowledgement("Verifying RAM", "checking RAM", RamChecksumTicks, "RAM checksum error on");
    if (Command > 1) {
      AwaitAcknowledgement("Programming EEPROM", "programming EEPROM", EepromProgramTicks,
                           "EEPROM programming error on");
      AwaitAcknowledgement("Verifying EEPROM", "verifying EEPROM", EepromVerifyTicks, "EEPROM verify error on");
    }
  }
  CloseComm();
  ProgressFormHide();
}

}  // namespace bootlink
