// The report of an uncaught failure, and checked line output.
#include "failreport/failreport.h"

#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "frontend/imagefile.h"
#include "tests/kit/report.h"
#include "tests/unit/enginetest.h"

namespace {

using enginetest::Lines;

using ReportTest = EngineTest;

// The source file and line that addr2line names for each address in this
// test program, in one run of addr2line (empty when it is not at hand).
std::vector<std::string> SourcesOf(const std::vector<std::string>& Addresses) {
  // All addresses go to one addr2line run against this very program, reached through /proc. Each
  // output line, newline kept, is taken as one address's source, and a line longer than the buffer
  // would be split into two entries.
  std::string command = "addr2line -e /proc/" + std::to_string(getpid()) + "/exe";
  for (const auto& a : Addresses) command += " 0x" + a;
  std::vector<std::string> sources;
  // Errors from addr2line are discarded, and when the pipe cannot be opened the list stays empty.
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  if (!pipe) return sources;
  char line[512];
  while (fgets(line, sizeof line, pipe)) sources.push_back(line);
  pclose(pipe);
  return sources;
}

// Asks the shell whether addr2line is on the path.
bool HaveAddr2line() { return std::system("command -v addr2line >/dev/null 2>&1") == 0; }

TEST_F(ReportTest, AnAbortShowsOneAddressThatNamesWhereItWasRaised) {
  bootlink::AbortMode = false;
  try {
    bootlink::CommError("Unable to open");
    FAIL() << "CommError returned";
  } catch (const failreport::EAbort& e) {
    EXPECT_STREQ(e.what(), "Operation aborted");
    // Only what the report prints is parsed, from the current end of the output.
    const size_t start = Output().size();
    EXPECT_EQ(failreport::ReportUnhandled(e), 217);
    // One address line, the first line's own.
    const kit::Report r = kit::ParseReport(Output().substr(start));
    ASSERT_EQ(kit::ReportMismatch(r, "EAbort", "Operation aborted"), "") << Output();
    // The report's form is checked first, so a missing addr2line skips only the source check.
    if (!HaveAddr2line()) GTEST_SKIP() << "addr2line is not installed: the address is not resolved";
    const auto sources = SourcesOf({r.At});
    ASSERT_EQ(sources.size(), 1u);
    // The address must resolve into the engine file that raised the abort, not into the report
    // code.
    EXPECT_NE(sources[0].find("bootlink/transport.cpp:"), std::string::npos) << sources[0];
  }
}

TEST_F(ReportTest, AnInputOutputErrorShowsItsOwnAddressThenItsCallers) {
  std::string message;
  try {
    frontend::LoadImageFile("/nonexistent-folder-of-chipfeed/x.bin");
  } catch (const failreport::EInOutError& e) {
    message = e.what();
    EXPECT_EQ(failreport::ReportUnhandled(e), 217);
  }
  ASSERT_EQ(message, "Invalid filename");
  // The first address line is the first line's own; the callers follow.
  const kit::Report r = kit::ParseReport(Output());
  ASSERT_EQ(kit::ReportMismatch(r, "EInOutError", "Invalid filename"), "") << Output();
  // The raising address plus at least one caller.
  ASSERT_GE(r.Addresses.size(), 2u);
  if (!HaveAddr2line()) GTEST_SKIP() << "addr2line is not installed: the addresses are not resolved";
  const auto sources = SourcesOf(r.Addresses);
  ASSERT_EQ(sources.size(), r.Addresses.size());
  EXPECT_NE(sources[0].find("frontend/imagefile.cpp:"), std::string::npos) << sources[0];
  bool callerHere = false;
  for (const auto& s : sources) callerHere |= s.find("failreport_test.cpp:") != std::string::npos;
  EXPECT_TRUE(callerHere) << "the test that called the loader should be among the callers";
}

TEST_F(ReportTest, LinesStillPendingComeBeforeTheReport) {
  failreport::WriteLine("reset DTR");
  failreport::WriteLine("Program aborted");
  failreport::ReportUnhandled("EInOutError", "File not found", {0x1234, 0xABCDEF});
  // Pending lines leave first. The report is a header naming the first address, then the class and
  // message, each address indented, and a closing empty line.
  EXPECT_EQ(Output(), Lines({"reset DTR", "Program aborted", "An unhandled exception occurred at $00001234 :",
                             "EInOutError : File not found", "  $00001234", "  $00ABCDEF", ""}));
}

TEST_F(ReportTest, AFailedLineWriteRaisesAnInputOutputError) {
  // Writes to /dev/full fail for lack of space, and the flush must turn that failure into
  // EInOutError.
  const int full = open("/dev/full", O_WRONLY);
  ASSERT_NE(full, -1);
  failreport::OutputFd = full;
  failreport::WriteLine("File size : 3");
  EXPECT_THROW(failreport::FlushOutput(), failreport::EInOutError);
  // The report itself never raises, whatever the output does.
  failreport::WriteLine("lost");
  EXPECT_EQ(failreport::ReportUnhandled("EInOutError", "Disk full", {}), 217);
  close(full);
  failreport::OutputFd = CaptureFd;
  // Neither pending line reaches the capture once the capture file is restored.
  EXPECT_EQ(Output(), "");
}

TEST_F(ReportTest, APipeClosedEarlyIsAnErrorNotASignal) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  close(ends[0]);
  // With SIGPIPE ignored, the write fails with EPIPE instead of ending the process, and the flush
  // raises it as EInOutError.
  const auto previous = std::signal(SIGPIPE, SIG_IGN);  // as the program does
  failreport::OutputFd = ends[1];
  failreport::WriteLine("Test Reset Pin 10");
  EXPECT_THROW(failreport::FlushOutput(), failreport::EInOutError);
  // The earlier handler is put back so that later tests run with the handler they started with.
  std::signal(SIGPIPE, previous);
  close(ends[1]);
  failreport::OutputFd = CaptureFd;
}

TEST_F(ReportTest, EngineLinesLeaveBeforeTheEngineWaitsOnTheLine) {
  // A user watching the terminal sees each line before the engine blocks.
  bootlink::OpenComm();
  failreport::WriteLine("reset DTR");
  bootlink::TComm();
  char c;
  // This uses pread instead of Output, because Output would flush the line itself.
  EXPECT_EQ(pread(CaptureFd, &c, 1, 0), 1) << "the line was still held back when the port was written";
}

}  // namespace
