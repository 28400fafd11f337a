// The values the Windows serial layer gives a COM port, as plain records.
#include "serial/wincommsettings.h"

#include <string_view>

namespace {

// The Win32 device namespace: "\\.\" + a device name opens the device itself.
constexpr std::string_view DevicePrefix = "\\\\.\\";

// Any rate from 1 bit/s up goes to the driver as it is (DCB.BaudRate is a
// plain number: the CBR_ constants are just the usual rates); the driver
// refuses in SetCommState what it cannot run. 0 and negative values, which
// name no rate, run at 9600.
uint32_t LineRate(int32_t BitsPerSec) { return BitsPerSec > 0 ? static_cast<uint32_t>(BitsPerSec) : 9600u; }

}  // namespace

TCommSettings BuildCommSettings(int32_t BitsPerSec, int32_t ByteSize, TParityType Parity,
                                int32_t StopBits, TSerialFlags Flags) {
  TCommSettings settings{};

  // Reads never wait: an interval time-out of MAXDWORD with both totals 0
  // makes ReadFile return at once with the bytes already received, even
  // none. The engine's bit receiver polls and keeps its own time.
  settings.Timeouts.ReadIntervalTimeout = MaxDword;

  // Binary mode is the only mode Win32 supports. No DTR or RTS control by
  // the driver (the reset pulse drives DTR itself), no XON/XOFF, no
  // character replacement, no abort on error.
  TCommDcb& dcb = settings.Dcb;
  dcb.DCBlength = CommDcbLength;
  dcb.Flags = DcbBinary;
  dcb.BaudRate = LineRate(BitsPerSec);
  dcb.ByteSize = ByteSize >= 4 && ByteSize <= 7 ? static_cast<uint8_t>(ByteSize) : uint8_t{8};
  dcb.Parity = static_cast<uint8_t>(Parity);
  dcb.StopBits = StopBits == 2 ? TwoStopBits : OneStopBit;
  if (Flags & RtsCtsFlowControl) dcb.Flags |= DcbOutxCtsFlow | (RtsControlHandshake << DcbRtsControlShift);

  // Both queues are thrown away before the new settings take effect.
  settings.PurgeFlags = PurgeRxClear | PurgeTxClear;
  return settings;
}

TCommTimeoutValues CommWaitTimeouts(int32_t TimeoutMs) {
  TCommTimeoutValues timeouts{};
  if (TimeoutMs > 0) {
    timeouts.ReadTotalTimeoutConstant = static_cast<uint32_t>(TimeoutMs);
  } else {
    timeouts.ReadIntervalTimeout = MaxDword;
  }
  return timeouts;
}

std::string CommDevicePath(const std::string& DeviceName) {
  if (DeviceName.starts_with(DevicePrefix)) return DeviceName;
  return std::string(DevicePrefix) + DeviceName;
}

std::string CommOpenErrorText(uint32_t Code, std::string SystemText) {
  switch (Code) {
    case ErrorFileNotFound:
    case ErrorPathNotFound: return "No such file or directory";
    case ErrorAccessDenied:
    case ErrorSharingViolation: return "Port in use by another program";
    case ErrorRateNotTaken: return "The port does not run at this line rate";
    default: break;
  }
  // FormatMessage ends its text with CR LF (some messages with a blank
  // before it); the reason line gets its own line end.
  while (!SystemText.empty() && (SystemText.back() == '\r' || SystemText.back() == '\n' || SystemText.back() == ' '))
    SystemText.pop_back();
  return SystemText.empty() ? "Windows error " + std::to_string(Code) : SystemText;
}
