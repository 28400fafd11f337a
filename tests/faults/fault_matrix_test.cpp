// The fault matrix: the real chipfeed against the simulated chip on a
// pseudo-terminal, one row per fault.
//
// Every row checks the same four promises:
//   - the run ends with exit status 217, by exit and not by a signal;
//   - it ends within the row's bound (the time-out that applies, plus slack),
//     and no sooner than the row's lower bound where a time-out must expire;
//   - it says why: the reason line (or the input/output error in the report)
//     that the fault calls for, after the status caption of the phase it hit,
//     followed by the failure report; nothing on standard error;
//   - from the chip's own record: every long the chip decoded is the file's
//     long at that index, every count it received is the file's count, and it
//     never saw a malformed byte or an unknown command.
//
// chipsim serves the chip on a pty and links the port into a temporary
// folder; the test starts chipfeed on that link, reads its output as it
// comes (some rows act on a line: the device is removed, a pipe is closed),
// then stops chipsim, which writes its JSON record.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/lines.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/report.h"

namespace {

using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------
// The rows.

// Abort: a reason line, "Program aborted" and the EAbort report; InOut: the
// EInOutError report; Either: a failure report of either kind.
enum class Failure { Abort, InOut, Either };
enum class Output { Pipe, DevFull, PipeClosedAfter, Closed };
enum class Action { None, RemoveDeviceAfter, HoldPortLock, NoDevice, PortIsFile, GpioValueReadOnly };

struct Row {
  const char* Name;
  std::vector<std::string> Sim = {};  // chipsim fault options
  int Mode = 1;
  // "small": 40 longs; "full": 8,192 longs; "fifo": a named pipe nobody writes
  const char* Image = "small";
  Failure Kind = Failure::Abort;
  // Reason line without the port (abort), or the report's message (InOut);
  // several when the platform may word the same fault either way.
  std::vector<std::string> Reasons = {};
  // The last status caption before the reason ("" when none may appear).
  const char* Stage = "";
  // Bound on the run: a guard against a hang, generous because a machine busy
  // with other work may run everything several times slower. Where a row
  // must end sooner than some time-out would, its bound stays clearly under
  // that time-out.
  double MaxSeconds = 30;
  double MinSeconds = 0;   // a time-out that must have expired
  Output Out = Output::Pipe;
  Action Act = Action::None;
  const char* Trigger = "";  // output line that sets off the action
  // From the chip's record: how many contacts, and the state of the last one.
  int Contacts = -1;
  const char* LastState = "";
};

constexpr int SmallLongs = 40;
// Bytes a download contact carries, as the chip counts them.
constexpr int Handshake = 509;
constexpr int ImageEnd = Handshake + 11 + 11 + 11 * SmallLongs;  // command, count, longs

std::string N(int Value) { return std::to_string(Value); }

const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      // ---- the chip hangs up (closes the line) ----
      // While the host waits for an answer, the hang-up shows on the wait
      // (the line reads as ended) or on the next echo byte, whichever comes
      // first.
      {.Name = "HangUpInDetectionHandshake",
       .Sim = {"--hangup-after", "100", "--only-contact", "1"},
       .Reasons = {"No Propeller hardware found on"},
       .Contacts = 1, .LastState = "hung_up"},
      {.Name = "HangUpInDownloadHandshake",
       .Sim = {"--hangup-after", "400", "--only-contact", "2"},
       .Reasons = {"No Propeller hardware found on"},
       .Contacts = 2, .LastState = "hung_up"},
      // Paced at the line's real speed with the full image, so that the host
      // is surely still sending when the chip drops the line.
      {.Name = "HangUpInImage",
       .Sim = {"--pace", "--hangup-after", N(Handshake + 22 + 11 * 100 + 5), "--only-contact", "2"}, .Image = "full",
       .Reasons = {"Unable to write to", "Transmit stall on"}, .Stage = "Loading RAM", .MaxSeconds = 40,
       .Contacts = 2, .LastState = "hung_up"},
      // The chip answers each acknowledgement on the second echo byte once
      // it is ready (at once here): the RAM checksum on echo byte 2, EEPROM
      // programming on 4, verify on 6. Each row hangs up on the first echo
      // byte of its wait.
      {.Name = "HangUpInRamAcknowledgement",
       .Sim = {"--hangup-after", N(ImageEnd + 1), "--only-contact", "2"},
       .Reasons = {"Unable to read from", "Unable to write to"}, .Stage = "Verifying RAM",
       .Contacts = 2, .LastState = "hung_up"},
      {.Name = "HangUpInEepromProgrammingAcknowledgement",
       .Sim = {"--hangup-after", N(ImageEnd + 3), "--only-contact", "2"}, .Mode = 2,
       .Reasons = {"Unable to read from", "Unable to write to"}, .Stage = "Programming EEPROM",
       .Contacts = 2, .LastState = "hung_up"},
      {.Name = "HangUpInEepromVerifyAcknowledgement",
       .Sim = {"--hangup-after", N(ImageEnd + 5), "--only-contact", "2"}, .Mode = 3,
       .Reasons = {"Unable to read from", "Unable to write to"}, .Stage = "Verifying EEPROM",
       .Contacts = 2, .LastState = "hung_up"},

      // ---- the chip stays silent (each costs the time-out of its wait) ----
      {.Name = "SilentInDetection",
       .Sim = {"--silent"},
       .Reasons = {"No Propeller hardware found on"}, .MaxSeconds = 20, .MinSeconds = 0.9,
       .Contacts = 1},
      {.Name = "SilentInDownloadHandshake",
       .Sim = {"--silent", "--only-contact", "2"},
       .Reasons = {"No Propeller hardware found on"}, .MaxSeconds = 20, .MinSeconds = 0.9,
       .Contacts = 2},
      // The one row that waits out a whole acknowledgement time-out (25 s);
      // the EEPROM waits (50 s and 25 s) time out the same way through the
      // same receive routine.
      {.Name = "SilentInRamAcknowledgement",
       .Sim = {"--ack-delay", "600000", "--only-contact", "2"},
       .Reasons = {"Hardware lost on"}, .Stage = "Verifying RAM", .MaxSeconds = 60, .MinSeconds = 24,
       .Contacts = 2, .LastState = "ack"},

      // ---- the chip answers a wrong byte ----
      {.Name = "WrongFirstHandshakeBit",
       .Sim = {"--flip-reply", "1", "--only-contact", "1"},
       .Reasons = {"No Propeller hardware found on"}, .Contacts = 1},
      {.Name = "WrongLastHandshakeBitInDownload",
       .Sim = {"--flip-reply", "250", "--only-contact", "2"},
       .Reasons = {"No Propeller hardware found on"}, .Contacts = 2},
      {.Name = "WrongByteInVersion",
       .Sim = {"--bad-reply", "255:0x00", "--only-contact", "1"},
       .Reasons = {"No Propeller hardware found on"}, .Contacts = 1},
      {.Name = "WrongByteForRamAcknowledgement",
       .Sim = {"--bad-reply", "259:0x00", "--only-contact", "2"},
       .Reasons = {"Hardware lost on"}, .Stage = "Verifying RAM", .Contacts = 2},
      {.Name = "WrongByteForEepromProgramming",
       .Sim = {"--bad-reply", "260:0xF9", "--only-contact", "2"}, .Mode = 2,
       .Reasons = {"Hardware lost on"}, .Stage = "Programming EEPROM", .Contacts = 2},
      {.Name = "WrongByteForEepromVerify",
       .Sim = {"--bad-reply", "261:0x7F", "--only-contact", "2"}, .Mode = 3,
       .Reasons = {"Hardware lost on"}, .Stage = "Verifying EEPROM", .Contacts = 2},
      {.Name = "RamChecksumRefused",
       .Sim = {"--fail-ram"},
       .Reasons = {"RAM checksum error on"}, .Stage = "Verifying RAM", .Contacts = 2},
      {.Name = "EepromProgrammingRefused",
       .Sim = {"--fail-eeprom-program"}, .Mode = 2,
       .Reasons = {"EEPROM programming error on"}, .Stage = "Programming EEPROM", .Contacts = 2},
      {.Name = "EepromVerifyRefused",
       .Sim = {"--fail-eeprom-verify"}, .Mode = 3,
       .Reasons = {"EEPROM verify error on"}, .Stage = "Verifying EEPROM", .Contacts = 2},

      // ---- the serial device goes away, or is not ours ----
      {.Name = "DeviceAbsent",
       .Reasons = {"No Propeller hardware found on"}, .Act = Action::NoDevice, .Contacts = 0},
      {.Name = "DeviceRemovedInImage",
       .Sim = {"--pace"}, .Image = "full",
       .Reasons = {"Unable to write to", "Transmit stall on"}, .Stage = "Loading RAM", .MaxSeconds = 40,
       .Act = Action::RemoveDeviceAfter, .Trigger = "Loading RAM", .Contacts = 2},
      {.Name = "DeviceRemovedInRamAcknowledgement",
       .Sim = {"--ack-delay", "600000", "--only-contact", "2"},
       .Reasons = {"Unable to write to"}, .Stage = "Verifying RAM", .MaxSeconds = 20,
       .Act = Action::RemoveDeviceAfter, .Trigger = "Verifying RAM", .Contacts = 2},
      // An image path that names a pipe with no writer: the run must not
      // wait for one. (Read as an empty image it goes on to the missing
      // port; refused, it ends with an input/output error.)
      {.Name = "ImageIsPipeWithoutWriter",
       .Image = "fifo", .Kind = Failure::Either, .MaxSeconds = 20, .Act = Action::NoDevice},
      // "-d" naming an ordinary file (the image itself, by a slip of the
      // arguments): no chip answers, and the file must come out unchanged.
      {.Name = "PortIsOrdinaryFile",
       .Reasons = {"No Propeller hardware found on"}, .Act = Action::PortIsFile},
      {.Name = "PortLockedByAnotherProgram",
       .Reasons = {"No Propeller hardware found on"}, .Act = Action::HoldPortLock, .Contacts = 0},

      // ---- standard output fails ----
      // The first output is written before the first reset pulse: the run
      // ends there, before a byte goes to the chip.
      {.Name = "StandardOutputFull",
       .Kind = Failure::InOut, .Out = Output::DevFull, .Contacts = 1, .LastState = "await_sync"},
      // No standard output at all: the first line cannot be written, and no
      // file or device that the run opens may take its place (the chip must
      // not receive the program's text).
      {.Name = "StandardOutputClosed",
       .Kind = Failure::InOut, .Out = Output::Closed, .Contacts = 1, .LastState = "await_sync"},
      // Closed once the first reset line has come: the run ends at its next
      // output (normally the second reset of the detection contact).
      {.Name = "StandardOutputPipeClosed",
       .Kind = Failure::InOut, .Out = Output::PipeClosedAfter, .Trigger = "reset DTR"},

      // ---- the GPIO reset pin's value file cannot be written ----
      {.Name = "GpioValueFileReadOnly",
       .Kind = Failure::InOut, .Reasons = {"Access denied"}, .Act = Action::GpioValueReadOnly,
       .Contacts = 1, .LastState = "await_sync"},
  };
  return rows;
}

// ---------------------------------------------------------------------------
// One row's run, in three steps: StartRow starts chipsim and chipfeed as the
// row wants them, PumpRow reads chipfeed's output while it runs and sets off
// the row's action, and JudgeRow holds what came of it against the row.

// What a row's run has going.
struct Rig {
  std::string Dir;                 // the row's own folder
  std::string Port;                // what chipfeed is given with -d
  std::string ImagePath;
  std::vector<uint32_t> Image;     // the longs of the image file
  std::string PortContent;         // the file named as the port, before the run (PortIsFile)
  pid_t Sim = -1;                  // chipsim, while it serves the port
  pid_t Chipfeed = -1;
  int OutRead = -1;                // chipfeed's standard output, while it is a pipe read here
  int LockFd = -1;                 // another program's hold on the port
  Clock::time_point Started;
};

// What the run came to.
struct Outcome {
  std::string Out;      // standard output, as far as it was read
  int Status = -1;      // exit status, or 128 + signal
  bool Killed = false;  // still running at the row's bound, and killed
  bool Acted = false;   // the trigger line came and the action was set off
  double Seconds = 0;
};

bool Simulated(const Row& R) { return R.Act != Action::NoDevice && R.Act != Action::PortIsFile; }

// Stops chipsim, which then writes its final record and removes the link.
void StopSim(Rig& rig) {
  EXPECT_NE(kit::Stop(rig.Sim, 5), 128 + SIGKILL) << "chipsim did not stop on SIGTERM";
  rig.Sim = -1;
}

void CloseOut(Rig& rig) {
  close(rig.OutRead);
  rig.OutRead = -1;
}

bool CanMountPrivately() {
  if (geteuid() != 0) return false;
  try {
    return kit::Run({"unshare", "-m", "--propagation", "private", "true"}, 30).Status == 0;
  } catch (const std::runtime_error&) {
    return false;  // no unshare(1)
  }
}

// The chipfeed command for a row: plain, or for the GPIO row inside a private
// mount namespace whose /sys/class holds a GPIO directory with a read-only
// value file.
std::vector<std::string> ChipfeedCommand(const Row& R, const std::string& Port, const std::string& Image) {
  std::vector<std::string> args = {kit::ChipfeedPath(), "-d", Port, "-p" + N(R.Mode)};
  if (R.Act == Action::GpioValueReadOnly) {
    args.insert(args.end(), {"-r", "gpio186"});
    const char* script =
        "set -e; mount -t tmpfs faultmatrix /sys/class; g=/sys/class/gpio; mkdir -p $g/gpio186;"
        " : >$g/export; : >$g/unexport; : >$g/gpio186/direction; : >$g/gpio186/value;"
        " mount --bind $g/gpio186/value $g/gpio186/value;"
        " mount -o remount,bind,ro $g/gpio186/value; exec \"$@\"";
    args.insert(args.begin(), {"unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh"});
  }
  args.push_back(Image);
  return args;
}

// The image, the chip (or what stands in its place), another program's hold
// on the port, chipfeed's standard output and chipfeed itself.
void StartRow(const Row& R, Rig& rig) {
  // A file of longs, or a named pipe nobody writes.
  const std::string imageKind = R.Image;
  rig.Image = kit::SampleLongs(imageKind == "full" ? 8192 : imageKind == "fifo" ? 0 : SmallLongs);
  rig.ImagePath = rig.Dir + "/image.bin";
  if (imageKind == "fifo") {
    ASSERT_EQ(mkfifo(rig.ImagePath.c_str(), 0600), 0);
  } else {
    kit::WriteImage(rig.ImagePath, rig.Image);
  }

  // The chip's link, a name with nothing behind it, or the image file.
  rig.Port = rig.Dir + "/port";
  if (R.Act == Action::NoDevice) rig.Port = rig.Dir + "/no-such-port";
  if (R.Act == Action::PortIsFile) {
    rig.Port = rig.ImagePath;
    rig.PortContent = kit::ReadFile(rig.Port);
  }
  if (Simulated(R)) {
    // The rows send arbitrary longs and count on prompt acknowledgements (a
    // row's own --ack-delay comes later and wins).
    std::vector<std::string> options = {"--record", rig.Dir + "/record.json", "--accept-any-image", "--ack-delay", "0"};
    options.insert(options.end(), R.Sim.begin(), R.Sim.end());
    rig.Sim = kit::ServeChip(rig.Port, options);
  }

  if (R.Act == Action::HoldPortLock) {
    rig.LockFd = open(rig.Port.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_NE(rig.LockFd, -1);
    ASSERT_EQ(flock(rig.LockFd, LOCK_EX | LOCK_NB), 0);
  }

  // Standard output: a pipe read here, /dev/full, or no descriptor at all.
  kit::Redirect out = kit::NoStream();
  int outWrite = -1;
  if (R.Out == Output::DevFull) {
    out = kit::IntoFile("/dev/full");
  } else if (R.Out != Output::Closed) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    rig.OutRead = fds[0];
    outWrite = fds[1];
    out = kit::ToDescriptor(outWrite);
  }
  rig.Started = Clock::now();
  rig.Chipfeed = kit::Start(
      kit::Program(ChipfeedCommand(R, rig.Port, rig.ImagePath), out, kit::IntoFile(rig.Dir + "/stderr.txt")));
  if (outWrite != -1) close(outWrite);
}

// Reads chipfeed's output as it comes and acts on the trigger line, until
// chipfeed ends or the row's bound has passed (then it is killed). Once it is
// over, the hold on the port ends and chipsim is stopped.
Outcome PumpRow(const Row& R, Rig& rig) {
  Outcome o;
  auto pump = [&] {
    if (rig.OutRead != -1) {
      if (kit::ReadAvailable(rig.OutRead, o.Out, 10) < 0) CloseOut(rig);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!o.Acted && *R.Trigger && o.Out.find(std::string(R.Trigger) + "\n") != std::string::npos) {
      o.Acted = true;
      if (R.Act == Action::RemoveDeviceAfter) StopSim(rig);
      if (R.Out == Output::PipeClosedAfter && rig.OutRead != -1) CloseOut(rig);
    }
  };
  const double left = R.MaxSeconds - std::chrono::duration<double>(Clock::now() - rig.Started).count();
  o.Status = kit::Wait(rig.Chipfeed, left, pump);
  if (o.Status == -1) {
    o.Killed = true;
    o.Status = kit::Stop(rig.Chipfeed, 0);
  }
  rig.Chipfeed = -1;
  // Whatever is still in the pipe.
  while (rig.OutRead != -1) {
    if (kit::ReadAvailable(rig.OutRead, o.Out, 1000) < 0) CloseOut(rig);
  }
  o.Seconds = std::chrono::duration<double>(Clock::now() - rig.Started).count();
  if (rig.LockFd != -1) {
    close(rig.LockFd);
    rig.LockFd = -1;
  }
  if (rig.Sim > 0) StopSim(rig);
  return o;
}

// No hang, no crash, status 217, within the row's bounds, nothing on
// standard error.
void JudgeEnd(const Row& R, const Rig& rig, const Outcome& o) {
  ::testing::Test::RecordProperty("seconds", std::to_string(o.Seconds));
  // (A run killed at its bound still has its record examined.)
  EXPECT_FALSE(o.Killed) << "chipfeed still running after " << R.MaxSeconds << " s\n" << o.Out;
  if (o.Killed) return;
  EXPECT_EQ(o.Status, 217) << "(128 + N: ended by signal N)\n" << o.Out;
  EXPECT_GE(o.Seconds, R.MinSeconds) << "ended before the time-out could expire";
  if (*R.Trigger) {
    EXPECT_TRUE(o.Acted) << "the line \"" << R.Trigger << "\" never came\n" << o.Out;
  }
  EXPECT_EQ(kit::ReadFile(rig.Dir + "/stderr.txt"), "") << "chipfeed wrote to standard error";
}

// The end of the output: the reason (or the error) and the failure report.
void JudgeReport(const Row& R, const std::string& out, const std::string& port) {
  const std::vector<std::string> lines = kit::SplitLines(out);
  const size_t report = kit::FindReport(lines);
  ASSERT_LT(report, lines.size()) << "no failure report\n" << out;
  const kit::Report r = kit::ParseReport(lines, report);
  if (R.Kind == Failure::Abort) {
    EXPECT_EQ(kit::ReportMismatch(r, "EAbort", "Operation aborted"), "") << out;
    ASSERT_GE(report, 2u) << out;
    EXPECT_EQ(lines[report - 1], "Program aborted") << out;
    const std::string& reason = lines[report - 2];
    bool known = false;
    for (const std::string& reasonText : R.Reasons) known = known || reason == reasonText + " " + port;
    ::testing::Test::RecordProperty("outcome", reason);
    EXPECT_TRUE(known) << "reason line \"" << reason << "\", expected \"" << R.Reasons.front() << " " << port
                       << "\"\n" << out;
    if (reason.rfind("No Propeller hardware found on", 0) == 0) {
      ASSERT_GE(report, 3u);
      EXPECT_EQ(lines[report - 3], "Program aborted") << "the handshake's own abort line is missing\n" << out;
    }
    // The phase it hit: the last status caption before the reason.
    std::string stage;
    for (size_t i = 0; i + 2 < report; ++i)
      for (const char* caption : {"Loading RAM", "Verifying RAM", "Programming EEPROM", "Verifying EEPROM"})
        if (lines[i] == caption) stage = caption;
    EXPECT_EQ(stage, R.Stage) << out;
    return;
  }
  ::testing::Test::RecordProperty("outcome", r.Type + " : " + r.Message);
  if (R.Kind == Failure::Either) {
    const bool abort = r.Type == "EAbort";
    EXPECT_EQ(kit::ReportMismatch(r, abort ? "EAbort" : "EInOutError", abort ? "Operation aborted" : r.Message), "")
        << out;
  } else {
    EXPECT_EQ(kit::ReportMismatch(r, "EInOutError", R.Reasons.front()), "") << out;
    EXPECT_EQ(out.find("Program aborted"), std::string::npos) << "an input/output error is no abort\n" << out;
    EXPECT_EQ(out.find("No Propeller hardware found"), std::string::npos) << out;
  }
}

// From the chip's own record: every long the chip decoded is the file's long
// at that index, every count it received is the file's count, and it never
// saw a malformed byte or an unknown command.
void JudgeRecord(const Row& R, const Rig& rig) {
  const std::string path = rig.Dir + "/record.json";
  const kit::Json record = kit::ReadRecord(path);
  const std::vector<kit::Json>& contacts = kit::Contacts(record);
  if (R.Contacts >= 0) {
    EXPECT_EQ(static_cast<int>(contacts.size()), R.Contacts) << kit::ReadFile(path);
  }
  if (*R.LastState && !contacts.empty()) {
    EXPECT_EQ(kit::Text(contacts.back(), "state"), R.LastState) << kit::ReadFile(path);
  }
  const std::vector<uint32_t>& image = rig.Image;
  size_t decoded = 0;
  for (const kit::Json& contact : contacts) {
    const int number = static_cast<int>(kit::Number(contact, "number"));
    EXPECT_EQ(kit::Text(contact, "rejection"), "") << "contact " << number << ": the chip saw a malformed stream";
    const double command = kit::Number(contact, "command");
    EXPECT_TRUE(command == -1 || command == 0 || command == R.Mode) << "contact " << number << ": command " << command;
    const double count = kit::Number(contact, "count");
    if (count >= 0) {
      EXPECT_EQ(count, static_cast<double>(image.size())) << "contact " << number << ": wrong count";
    }
    const std::vector<uint32_t> longs = kit::LongsOf(contact);
    EXPECT_LE(longs.size(), image.size()) << "contact " << number << ": more longs than the image holds";
    for (size_t i = 0; i < longs.size() && i < image.size(); ++i) {
      ASSERT_EQ(longs[i], image[i]) << "contact " << number << ": long " << i
                                    << " accepted by the chip differs from the file";
    }
    decoded += longs.size();
    // An acknowledgement answered "good" means the chip had the whole image.
    for (const kit::Json& ack : kit::Items(contact, "acks")) {
      if (kit::Flag(ack, "answered") && !kit::Flag(ack, "fail")) {
        EXPECT_EQ(longs.size(), image.size()) << "contact " << number << ": acknowledged an incomplete image";
      }
    }
  }
  ::testing::Test::RecordProperty("decoded_longs", static_cast<int>(decoded));
}

void JudgeRow(const Row& R, const Rig& rig, const Outcome& o) {
  JudgeEnd(R, rig, o);
  if (!o.Killed && R.Out == Output::Pipe) JudgeReport(R, o.Out, rig.Port);
  if (R.Act == Action::PortIsFile) {
    EXPECT_TRUE(kit::ReadFile(rig.Port) == rig.PortContent) << "the file named as the port was changed";
  }
  if (Simulated(R)) JudgeRecord(R, rig);
}

class FaultMatrix : public ::testing::TestWithParam<Row> {
 protected:
  void SetUp() override { Setup.Dir = kit::MakeTempDir("chipfeed-faults"); }
  void TearDown() override {
    if (Setup.Chipfeed > 0) kit::Stop(Setup.Chipfeed, 0);
    if (Setup.Sim > 0) StopSim(Setup);
    if (Setup.OutRead != -1) close(Setup.OutRead);
    if (Setup.LockFd != -1) close(Setup.LockFd);
    kit::RemoveTree(Setup.Dir);
  }

  Rig Setup;
};

TEST_P(FaultMatrix, EndsWithItsReasonAndStatus217WithinItsBoundAndNoWrongLong) {
  const Row& R = GetParam();
  if (R.Act == Action::GpioValueReadOnly && !CanMountPrivately()) {
    GTEST_SKIP() << "needs root and unshare -m for a private /sys/class (run the suite as root)";
  }
  ASSERT_NO_FATAL_FAILURE(StartRow(R, Setup));
  const Outcome outcome = PumpRow(R, Setup);
  JudgeRow(R, Setup, outcome);
}

std::string RowName(const ::testing::TestParamInfo<Row>& Info) { return Info.param.Name; }

// gtest names a failing row by this, not by a dump of its bytes.
[[maybe_unused]] void PrintTo(const Row& R, std::ostream* Out) { *Out << R.Name; }

INSTANTIATE_TEST_SUITE_P(Rows, FaultMatrix, ::testing::ValuesIn(Rows()), RowName);

}  // namespace
