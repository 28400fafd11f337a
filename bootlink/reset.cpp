// Chip reset: a pulse on the serial port's DTR line, or on a GPIO pin driven
// through the sysfs GPIO files, and the export and release of that pin.
//
// The sysfs files are only ever written, each through its own open, write
// and close on the platform layer (platform/platform.h). Export, direction and
// unexport are written without a look at the results (a pin that is already
// exported simply shows -1 bytes written). The value file is written as
// checked text: a reset that cannot happen ends the run with EInOutError.
#include "bootlink/bootlink.h"
#include "failreport/failreport.h"
#include "platform/platform.h"

namespace bootlink {

using failreport::WriteLine;

namespace {

const std::string GpioRoot = "/sys/class/gpio/";

// The text after the first four characters ("gpio186" -> "186"), at most
// 100 characters; empty when there is nothing after them.
std::string PortNumber() {
  return ResetPinPort.size() > 4 ? ResetPinPort.substr(4, 100) : std::string();
}

// The setting names one directory below /sys/class/gpio. A slash in it, a
// backslash (a folder separator too on Windows), or a name that is "." or
// "..", would let the loader write files elsewhere.
bool PinNameIsSafe() {
  return ResetPinPort.find_first_of("/\\") == std::string::npos && ResetPinPort != "." && ResetPinPort != "..";
}

// udev gives a freshly exported pin's files their group and permissions a
// moment after the kernel makes them: until then a user of the gpio group
// is refused. An open refused that way within this long of the export is
// tried again every PinRetryMs before the refusal counts.
constexpr uint64_t PinPermissionGraceUs = 1000000;
constexpr uint32_t PinRetryMs = 10;

// Opens a pin file, waiting out udev's late permissions after the export.
// On failure returns -1 with the platform's code in Code.
TPinFile OpenPinFile(const std::string& Path, TPinOpenMode Mode, int32_t& Code) {
  for (;;) {
    const TPinFile file = PinOpen(Path, Mode);
    if (file != -1) return file;
    Code = PinError();
    if (!PinExported || !PinAccessDenied(Code) || ClockMicroseconds() - PinExportUs >= PinPermissionGraceUs) return -1;
    DelayMilliseconds(PinRetryMs);
  }
}

// One checked write of the value file at Path: open the existing file (sysfs
// provides it once the pin is exported), write the digit and the line end,
// close. Each step that fails raises EInOutError with its message; the file
// is closed on the way out whatever failed after the open.
void WriteValueFileAt(const std::string& Path, char Digit) {
  int32_t code = 0;
  const TPinFile valueFile = OpenPinFile(Path, PinTruncate, code);
  if (valueFile == -1) failreport::RaiseInOutError(code);
  const std::string line = std::string(1, Digit) + std::string(failreport::LineEnd);
  const int32_t written = PinWrite(valueFile, line);
  if (written == -1) {
    const int32_t failure = PinError();
    PinClose(valueFile);
    failreport::RaiseInOutError(failure);
  }
  if (written != static_cast<int32_t>(line.size())) {
    PinClose(valueFile);
    throw failreport::EInOutError("Disk write error");
  }
  if (PinClose(valueFile) == -1) failreport::RaiseInOutError(PinError());
}

// The value file's write, with its path on a failure (the everyday verdict
// names it).
void WriteValueFile(char Digit) {
  const std::string path = GpioRoot + ResetPinPort + "/value";
  try {
    WriteValueFileAt(path, Digit);
  } catch (failreport::EInOutError& e) {
    e.SetSubject(path);
    throw;
  }
}

}  // namespace

void ResetHardware() {
  if (ResetPinPort == "-") {
    WriteLine("reset DTR");
    ResetDTR();
  } else {
    WriteLine("reset " + ResetPinPort);
    ResetPin();
  }
}

// The boot loader starts when its reset is released: DTR on for 25 ms, off,
// and 90 ms for the chip to come up before the first handshake byte.
void ResetDTR() {
  SerSetDTR(CommHandle, true);
  DelayMilliseconds(25);
  SerSetDTR(CommHandle, false);
  DelayMilliseconds(90);
}

// The same pulse on a GPIO pin: value 0 for 25 ms, then 1, then 90 ms. The
// value file is never held open across a sleep.
void ResetPin() {
  if (!PinNameIsSafe()) throw failreport::EInOutError("Invalid filename");
  WriteValueFile('0');
  DelayMilliseconds(25);
  WriteValueFile('1');
  DelayMilliseconds(90);
}

// Exports the pin (its number to /sys/class/gpio/export: the kernel then
// makes the pin's folder) and makes it an output. Neither result is
// examined: the count the export write gave is shown, and that is all.
void OpenPin() {
  const std::string number = PortNumber();
  const TPinFile exportFile = PinOpen(GpioRoot + "export", PinKeepContents);
  WriteLine("Portnumber : " + number);
  const int32_t bytesWritten = PinWrite(exportFile, number);
  PinExportUs = ClockMicroseconds();
  PinExported = true;
  WriteLine("Length of port string : " + std::to_string(number.size()) + " " + std::to_string(bytesWritten) +
            " bytes written");
  if (exportFile != -1) PinClose(exportFile);
  if (!PinNameIsSafe()) return;
  int32_t ignored = 0;
  const TPinFile directionFile = OpenPinFile(GpioRoot + ResetPinPort + "/direction", PinKeepContents, ignored);
  PinWrite(directionFile, "out");
  if (directionFile != -1) PinClose(directionFile);
}

// Releases the pin: its number to /sys/class/gpio/unexport, result unseen.
void ClosePin() {
  const std::string number = PortNumber();
  const TPinFile unexportFile = PinOpen(GpioRoot + "unexport", PinKeepContents);
  WriteLine("Portnumber : " + number);
  PinWrite(unexportFile, number);
  if (unexportFile != -1) PinClose(unexportFile);
}

}  // namespace bootlink
