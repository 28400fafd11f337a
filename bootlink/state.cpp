// The engine's module state: one set of variables shared by every procedure
// of the protocol engine, and by the front end for the four settings it fills.
#include "bootlink/bootlink.h"

namespace bootlink {

TLongArray Buffer{};
int32_t LongCount = 0;
std::string CommString;
std::string ResetPinPort;
bool CommOpen = false;
TSerialHandle CommHandle = 0;
uint32_t TxBuffLength = 0;
std::array<uint8_t, TxBuffSize> TxBuff{};
uint32_t RxBuffStart = 0;
uint32_t RxBuffEnd = 0;
std::array<uint8_t, RxBuffSize> RxBuff{};
uint8_t LFSR = 0;
uint8_t Version = 0;
bool VersionMode = false;
bool AbortMode = false;
std::string ProgressFormStatusLabelCaption;
int32_t LineRate = DefaultLineRate;
int32_t PortRate = DefaultLineRate;
bool FastLoading = false;
int32_t FastRate = 0;
uint64_t LineFreeUs = 0;
bool SettingsRefused = false;
uint64_t PinExportUs = 0;
bool PinExported = false;

void FinalizeModule() {
  CommString.clear();
  CommString.shrink_to_fit();
  ResetPinPort.clear();
  ResetPinPort.shrink_to_fit();
  ProgressFormStatusLabelCaption.clear();
  ProgressFormStatusLabelCaption.shrink_to_fit();
}

}  // namespace bootlink
