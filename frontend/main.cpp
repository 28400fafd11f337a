// chipfeed: downloads a program image into a Propeller chip through its ROM
// boot loader over a serial line.
//
// The run is one straight pass: first line, command line, start lines, then
//   OpenPin (GPIO reset only) -> LoadImageFile -> GetHardwareVersion
//   -> TalkToHardware -> ClosePin (GPIO reset only) -> exit status 0.
// Any failure ends the pass at once with the failure report and status 217.
// A command line that stops the run ends with 0 only when it asked for the
// usage text; "No valid command line" alone ends with 217, so that a script
// with a mistyped switch never takes the run for a download.
//
// Beside the download, "-V" prints the version and "-l" the serial ports.
// "-q" gives the everyday face: nothing of the story on standard output but
// one verdict line, a progress line on a terminal, and on a failure its
// reason and hints on standard error instead of the report.
#include <csignal>
#include <cstdio>
#include <string>

#ifdef _WIN32
#include <windows.h>

#include "platform/winutf8.h"
#else
#include <fcntl.h>

#include <cerrno>
#endif

#include "bootlink/bootlink.h"
#include "failreport/failreport.h"
#include "frontend/cmdline.h"
#include "frontend/everyday.h"
#include "frontend/imagefile.h"
#include "platform/platform.h"
#include "platform/portlist.h"

#ifndef CHIPFEED_VERSION
#define CHIPFEED_VERSION "unknown"
#endif

namespace {

using failreport::WriteLine;

void PrintStartLines() {
  WriteLine("chipfeed will send : " + frontend::FileName + " to " + bootlink::CommString + " in Mode " +
            std::to_string(frontend::Mode));
  WriteLine(" resetpin : " + bootlink::ResetPinPort);
  if (frontend::RateGiven) WriteLine(" line rate : " + std::to_string(bootlink::LineRate));
}

// The image, with its path named on a failure; in the everyday face, an
// image the chip would never start is refused here, before any contact.
void LoadImage() {
  try {
    frontend::LoadImageFile(frontend::FileName);
  } catch (failreport::EInOutError& e) {
    e.SetSubject(frontend::FileName);
    throw;
  }
  if (!frontend::Quiet) return;
  if (const std::string fault = frontend::ImageFault(); !fault.empty()) {
    failreport::EInOutError refusal("not a program image (" + fault + ")");
    refusal.SetSubject(frontend::FileName);
    throw refusal;
  }
}

void RunSequence() {
  if (bootlink::ResetPinPort != "-") bootlink::OpenPin();
  LoadImage();
  bootlink::GetHardwareVersion();
  if (bootlink::FastLoading) {
    bootlink::FastLoadToHardware(bootlink::LongCount);
  } else {
    bootlink::TalkToHardware(bootlink::LongCount, static_cast<uint8_t>(frontend::Mode & 0xFF));
  }
  if (bootlink::ResetPinPort != "-") bootlink::ClosePin();
  if (frontend::Quiet) {
    std::string verdict = frontend::VerdictLine(frontend::Mode, bootlink::LongCount, bootlink::CommString,
                                                ClockMicroseconds() - failreport::RunStartUs);
    if (bootlink::FastLoading) verdict += "; fast at " + std::to_string(bootlink::FastRate) + " baud";
    failreport::WriteVerdict(verdict);
  }
}

// "-f" loads RAM only: EEPROM through stage 2 is not there (yet).
constexpr const char* FastForRamOnly = "Fast loading is for RAM (-p1) only";

// "-l": one line per serial port, or word that there is none. No port is
// opened.
void ListPorts() {
  const std::vector<std::string> lines = SerialPortLines();
  if (lines.empty()) WriteLine("No serial ports found");
  for (const std::string& line : lines) WriteLine(line);
}

// The download's command line, from the first line to the exit status.
int Download() {
  if (!frontend::QuietAsked()) WriteLine("Test Reset Pin 10");
  if (frontend::ParseCommandLine()) {
    failreport::QuietOutput = frontend::Quiet;
    PrintStartLines();
    if (bootlink::FastLoading && frontend::Mode != 1) {
      if (frontend::Quiet) return failreport::ReportBriefly(FastForRamOnly, {"leave -f out to program the EEPROM"});
      WriteLine(FastForRamOnly);
      return failreport::FailureExitStatus;
    }
    RunSequence();
    return 0;
  }
  if (frontend::UsageShown) {
    if (!frontend::Quiet) WriteLine("No valid command line");
    return 0;
  }
  if (frontend::Quiet) {
    const std::string reason =
        frontend::CommandLineFault.empty() ? "No valid command line" : frontend::CommandLineFault;
    failreport::FlushOutput();
    return failreport::ReportBriefly(reason, frontend::HintsFor(reason));
  }
  if (!frontend::CommandLineFault.empty()) WriteLine(frontend::CommandLineFault);
  WriteLine("No valid command line");
  return failreport::FailureExitStatus;
}

void ReadArguments([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
#ifdef _WIN32
  // The command line as the system keeps it, in UTF-16 (GetCommandLineW),
  // turned into UTF-8: GetCommandLineA would hand over the ANSI code page's
  // version, in which a name outside that code page is lost ("画像.bin"
  // arrives as "??.bin"). Every UTF-8 byte of a character beyond ASCII is
  // above 127, so the splitting sees blanks and quotes exactly as before.
  frontend::Arguments = frontend::SplitCommandLine(winutf8::Narrow(GetCommandLineW()));
#else
  frontend::Arguments.assign(argv, argv + argc);
#endif
}

#ifndef _WIN32
// A process started with standard input, output or error closed would hand
// those numbers to the first files it opens: the image, or the serial port,
// which would then receive the program's text. Each missing one is taken by
// a descriptor that fails every write, so output fails as output should.
void HoldStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
}
#endif

// How a failure ends the run: the report (and 217), or with "-q" its reason
// and hints on standard error.
int Failed(const failreport::EAbort& E) {
  if (!failreport::QuietOutput) return failreport::ReportUnhandled(E);
  const std::string reason = failreport::NotedReason().empty() ? E.what() : failreport::NotedReason();
  return failreport::ReportBriefly(reason, frontend::HintsFor(reason));
}

int Failed(const failreport::EInOutError& E) {
  if (!failreport::QuietOutput) return failreport::ReportUnhandled(E);
  const std::string reason = E.Subject().empty() ? E.what() : E.Subject() + ": " + E.what();
  return failreport::ReportBriefly(reason, frontend::HintsFor(reason));
}

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  HoldStandardDescriptors();
  // A pipe closed early must fail a write with EPIPE, to be reported like any
  // other output failure, instead of killing the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);
#endif
  failreport::RunStartUs = ClockMicroseconds();
  int status = 0;
  try {
    ReadArguments(argc, argv);
    switch (frontend::Request()) {
      case frontend::TRequest::Version: WriteLine("chipfeed " CHIPFEED_VERSION); break;
      case frontend::TRequest::PortList: ListPorts(); break;
      case frontend::TRequest::Download: status = Download(); break;
    }
    failreport::FlushOutput();
  } catch (const failreport::EAbort& e) {
    status = Failed(e);
  } catch (const failreport::EInOutError& e) {
    status = Failed(e);
  } catch (const std::exception& e) {
    status = failreport::ReportUnhandled("Exception", e.what(), {});
  }
  bootlink::FinalizeModule();
  return status;
}
