// chipfeed.exe, the Windows build, end to end under wine against the
// simulated chip.
//
// chipsim serves the chip on a pseudo-terminal, and the test maps a COM name
// onto it: the Windows serial layer (CreateFileW, SetCommState,
// SetCommTimeouts, PurgeComm, ReadFile, WriteFile, EscapeCommFunction) runs
// for real on top of wine's serial driver, and the output is checked byte
// for byte with its CR LF.
//
// The test prefix never lets a run reach the machine's own serial devices
// (on this kind of machine /dev/ttyS0 is the system console). Wine gives a
// COM name a device in two ways: at the start of each wine session it links
// $WINEPREFIX/dosdevices/comN to every serial device it finds (COM1 for
// /dev/ttyS0 and so on), and a name without such a link falls back to
// /dev/ttyS(N-1). Against the first, the prefix's registry
// (HKLM\Software\Wine\Ports) pins every name wine knows, COM1 to COM256: the
// names the tests use to links of their own in $WINEPREFIX/chipfeed-ports,
// which each test points at its own pseudo-terminal, all others to a path
// that does not exist. Wine then has no free name left for a device it
// finds but COM256, and that one link is removed after each session start.
// Against the second, every name a test opens has its link, and the missing
// port is COM300, past the 256 names wine knows: it has no device of any
// kind, and CreateFileW fails with ERROR_FILE_NOT_FOUND as for a missing
// port on Windows.
//
// Every run's current folder is C:\chipfeed-tests inside the prefix, where
// the tests put the images; chipfeed gets them by relative names.
//
// Where chipfeed.exe is: the CMake cache variable CHIPFEED_WINDOWS_EXE
// (scripts/windows-tests.sh builds it with the `windows` preset and sets it).
// The tests skip when it or wine is missing, and fail instead when the
// environment says CI=true: there they must run.
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/chipmodel.h"
#include "tests/expected_usage.h"
#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/lines.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/report.h"
#include "tests/kit/transcript.h"

namespace {

namespace fs = std::filesystem;

const std::string WindowsExe = CHIPFEED_WINDOWS_EXE;
const std::string WinportCheck = WINPORT_CHECK_EXE;
const std::string ChipSim = kit::ChipsimPath();
const std::string WinePrefix = WINE_PREFIX_DIR;
const std::string WorkDir = WINE_WORK_DIR;  // logs, outputs and chip records, on the Linux side

// C:\chipfeed-tests: the current folder of every run, and where the images are.
const std::string DriveDir = WinePrefix + "/drive_c/chipfeed-tests";
// The links that the prefix's registry maps the tests' COM names to.
const std::string PortsDir = WinePrefix + "/chipfeed-ports";
// The COM names the tests open, each on a pseudo-terminal of its own.
const std::set<int> MappedPorts = {5, 6, 12};
// A port that does not exist: past the 256 names wine knows.
const std::string MissingPort = "COM300";

// The COM port the simulated chip serves.
const std::string Port = "COM5";

// An image name beyond the ANSI code page, in UTF-8: 画像.bin ("image").
const std::string CjkName = "\xE7\x94\xBB\xE5\x83\x8F.bin";

bool InCi() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string(ci) == "true";
}

std::string FindOnPath(const std::string& Name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / Name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return {};
}

// The link in PortsDir that COM<Number> leads to.
std::string PortLink(int Number) { return PortsDir + "/com" + std::to_string(Number); }
std::string PortLink(const std::string& Name) { return PortLink(std::stoi(Name.substr(3))); }

std::string CurrentTestName() {
  const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
  return test ? test->name() : "setup";
}

// Runs Argv in DriveDir (once it exists) with standard output into a file
// (not a pipe: wine's helper processes may outlive the run, and nobody must
// wait for them), standard error appended to Log. Stops it after
// TimeoutSeconds.
kit::RunResult RunWithErrors(const std::vector<std::string>& Argv, const kit::Redirect& Err, int TimeoutSeconds) {
  kit::Command command = kit::Program(Argv, kit::IntoFile(WorkDir + "/" + CurrentTestName() + ".out"), Err);
  if (fs::is_directory(DriveDir)) command.Dir = DriveDir;
  const kit::RunResult run = kit::Run(command, TimeoutSeconds);
  EXPECT_FALSE(run.TimedOut) << Argv[0] << " still running after " << TimeoutSeconds << " s: stopped";
  return run;
}

kit::RunResult RunProgram(const std::vector<std::string>& Argv, const std::string& Log, int TimeoutSeconds = 120) {
  return RunWithErrors(Argv, kit::AppendingTo(Log), TimeoutSeconds);
}

// The same with standard error into a file of this test's own, which comes
// back in RunResult::Err: wine writes nothing there itself (WINEDEBUG=-all,
// and the wine server has other outputs), so it holds chipfeed's alone.
kit::RunResult RunOwnErrors(const std::vector<std::string>& Argv, int TimeoutSeconds = 120) {
  return RunWithErrors(Argv, kit::IntoFile(WorkDir + "/" + CurrentTestName() + ".err"), TimeoutSeconds);
}

// The Windows build ends every line with CR LF.
const std::string CrLf = "\r\n";

// Lines as the Windows build writes them.
std::string Lines(const std::vector<std::string>& Texts) { return kit::JoinLines(Texts, CrLf); }

// The entry of acknowledgement Name ("ram", "eeprom_program",
// "eeprom_verify") in a contact of chipsim's record.
kit::Json Ack(const kit::Json& Contact, const std::string& Name) {
  for (const kit::Json& ack : kit::Items(Contact, "acks")) {
    if (kit::Text(ack, "name") == Name) return ack;
  }
  throw std::runtime_error("the contact has no acknowledgement " + Name);
}

// The text a terminal shows for what was written to it: a cursor-forward
// sequence (ESC [ n C) stands for n blanks, every other control sequence
// and the carriage returns go.
std::string ScreenText(const std::string& Raw) {
  std::string text;
  for (size_t i = 0; i < Raw.size(); ++i) {
    if (Raw[i] == '\r') continue;
    if (Raw[i] != '\x1B') {
      text += Raw[i];
      continue;
    }
    if (i + 1 < Raw.size() && Raw[i + 1] == '[') {
      size_t end = i + 2;
      while (end < Raw.size() && !std::isalpha(static_cast<unsigned char>(Raw[end]))) ++end;
      if (end < Raw.size() && Raw[end] == 'C') {
        const std::string count = Raw.substr(i + 2, end - i - 2);
        text.append(count.empty() ? 1 : std::stoul(count), ' ');
      }
      i = end;
    } else if (i + 1 < Raw.size() && Raw[i + 1] == ']') {
      i = Raw.find('\x07', i);
      if (i == std::string::npos) break;
    } else if (i + 1 < Raw.size() && (Raw[i + 1] == '(' || Raw[i + 1] == ')')) {
      i += 2;  // a character set choice: ESC ( B
    } else {
      ++i;  // a two-character sequence
    }
  }
  return text;
}

class WineChipfeed : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    Unavailable.clear();
    if (WindowsExe.empty()) {
      Unavailable = "no Windows build: configure with -DCHIPFEED_WINDOWS_EXE=<cross build>/chipfeed.exe "
                    "(scripts/windows-tests.sh does)";
    } else if (!fs::exists(WindowsExe)) {
      Unavailable = WindowsExe + " does not exist: build it with cmake --preset windows && cmake --build --preset "
                                 "windows (or run scripts/windows-tests.sh)";
    } else if ((Wine = FindOnPath("wine")).empty() || (Server = FindOnPath("wineserver")).empty()) {
      Unavailable = "wine is not installed (apt-get install wine wine64, or run scripts/windows-tests.sh)";
    }
    if (!Unavailable.empty()) return;
    fs::create_directories(WorkDir);
    WineLog = WorkDir + "/wine.log";
    // A private prefix, no window, no prompts for Mono or Gecko, no noise.
    // Arguments reach wine as UTF-8 whatever the caller's locale.
    setenv("WINEPREFIX", WinePrefix.c_str(), 1);
    setenv("WINEDEBUG", "-all", 1);
    setenv("WINEDLLOVERRIDES", "mscoree,mshtml=", 1);
    setenv("LC_ALL", "C.UTF-8", 1);
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    // The prefix is made once (wineboot -i, about 15 s); a mark file says
    // it is complete, since wine writes its registry files only when the
    // wine server ends.
    const fs::path ready = fs::path(WinePrefix) / "chipfeed-prefix-ready";
    if (!fs::exists(ready)) {
      const kit::RunResult boot = RunProgram({Wine, "wineboot", "-i"}, WineLog, 300);
      if (boot.Status != 0) {
        Unavailable = "could not create the wine prefix " + WinePrefix + " (see " + WineLog + ")";
        return;
      }
      std::ofstream(ready) << "made by wine_e2e_test\n";
    }
    const fs::path pinned = fs::path(WinePrefix) / "chipfeed-ports-pinned";
    if (!fs::exists(pinned)) {
      if (!PinPortNames()) {
        Unavailable = "could not pin the COM names in the wine prefix's registry (see " + WineLog + ")";
        return;
      }
      std::ofstream(pinned) << "COM1..COM256 pinned by wine_e2e_test\n";
    }
    fs::create_directories(DriveDir);
    // The wine server is started here, detached from every output of the
    // tests. Started by a run instead, it would inherit that run's standard
    // output, and it prints its object list there when the simulator closes
    // the pty (it has the pty as its controlling terminal, and takes the
    // hang-up as a request to dump). It stays 30 s after its last client, so
    // that it does not end, and get started again by a run, between two tests.
    RunProgram({Server, "-p30"}, WineLog);
    // The first program of a server session starts wine's own services,
    // which link the COM names; that start-up is kept out of the timed runs.
    RunProgram({Wine, "cmd", "/c", "exit"}, WineLog);
    Unavailable = DropForeignPortLinks();
  }

  // Pins COM1..COM256 in HKLM\Software\Wine\Ports (see the top of this
  // file) and ends the wine session, so that the next one links the names
  // as pinned.
  static bool PinPortNames() {
    fs::create_directories(PortsDir);
    std::string reg = "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\Software\\Wine\\Ports]\r\n";
    for (int n = 1; n <= 256; ++n) {
      const std::string target = MappedPorts.count(n) ? PortLink(n) : PortsDir + "/unmapped";
      reg += "\"COM" + std::to_string(n) + "\"=\"" + target + "\"\r\n";
    }
    const std::string regFile = WorkDir + "/ports.reg";
    kit::WriteFile(regFile, reg);
    if (RunProgram({Wine, "regedit", "/S", regFile}, WineLog).Status != 0) return false;
    return RunProgram({Server, "-w"}, WineLog).Status == 0;
  }

  // Removes every COM link of the prefix that does not lead into PortsDir
  // (wine's link for the machine's own serial device, which the pinned
  // names leave only COM256 for), and says what is wrong if one remains.
  static std::string DropForeignPortLinks() {
    const std::string dosdevices = WinePrefix + "/dosdevices";
    for (const fs::directory_entry& entry : fs::directory_iterator(dosdevices)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("com", 0) != 0 || !entry.is_symlink()) continue;
      if (fs::read_symlink(entry.path()).string().rfind(PortsDir + "/", 0) != 0) fs::remove(entry.path());
    }
    for (const fs::directory_entry& entry : fs::directory_iterator(dosdevices)) {
      const std::string name = entry.path().filename().string();
      if (name.rfind("com", 0) == 0 && fs::read_symlink(entry.path()).string().rfind(PortsDir + "/", 0) != 0)
        return "the wine prefix maps " + name + " to " + fs::read_symlink(entry.path()).string();
    }
    return {};
  }

  void SetUp() override {
    if (!Unavailable.empty()) {
      if (InCi()) GTEST_FAIL() << Unavailable << " (CI=true: the Windows tests must run)";
      GTEST_SKIP() << Unavailable;
    }
    Record = WorkDir + "/" + CurrentTestName() + ".json";
    fs::remove(Record);
  }

  // The Linux path of a file in C:\chipfeed-tests, the runs' current folder.
  static std::string InDrive(const std::string& Name) { return DriveDir + "/" + Name; }

  // A valid program image of Count longs (7 and up), made by the simulator,
  // in C:\chipfeed-tests; its longs.
  static std::vector<uint32_t> MakeImage(const std::string& Name, std::size_t Count) {
    return kit::MakeImage(InDrive(Name), Count);
  }

  // chipfeed.exe with Args, under wine, with no chip on any port.
  kit::RunResult Chipfeed(const std::vector<std::string>& Args) {
    std::vector<std::string> argv{Wine, WindowsExe};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return RunProgram(argv, WineLog);
  }

  // chipfeed.exe with Args while chipsim (with SimOptions) serves ComPort.
  kit::RunResult WithChip(const std::vector<std::string>& SimOptions, const std::vector<std::string>& Args,
                          const std::string& ComPort = Port) {
    std::vector<std::string> command{Wine, WindowsExe};
    command.insert(command.end(), Args.begin(), Args.end());
    return RunProgram(kit::UnderChip(PortLink(ComPort), Record, SimOptions, command), WineLog);
  }

  // The last contact in chipsim's record of this test.
  kit::Json LastContact() const {
    const kit::Json record = kit::ReadRecord(Record);
    const std::vector<kit::Json>& contacts = kit::Contacts(record);
    if (contacts.empty()) throw std::runtime_error("the chip's record has no contact");
    return contacts.back();
  }

  // The wine server of the runs below must be the suite's, started detached
  // (see SetUpTestSuite): one started by a run would write its object list
  // into that run's standard error. It ends 30 s after its last client;
  // this starts it again where it has gone, and does nothing while it runs.
  static void KeepServer() {
    kit::Run(kit::Program({Server, "-p30"}, kit::AppendingTo(WineLog), kit::AppendingTo(WineLog)), 60);
  }

  // chipfeed.exe with Args, under wine, with no chip on any port; its
  // standard error apart (RunOwnErrors).
  kit::RunResult ChipfeedApart(const std::vector<std::string>& Args) {
    KeepServer();
    std::vector<std::string> argv{Wine, WindowsExe};
    argv.insert(argv.end(), Args.begin(), Args.end());
    return RunOwnErrors(argv);
  }

  // The same while chipsim (with SimOptions) serves Port. chipsim runs in its
  // serving form here, with its own messages in a file of their own, so
  // that chipfeed's standard error holds only chipfeed's; stopped after the
  // run, it writes its record.
  kit::RunResult WithChipApart(const std::vector<std::string>& SimOptions, const std::vector<std::string>& Args) {
    std::vector<std::string> options{"--record", Record};
    options.insert(options.end(), SimOptions.begin(), SimOptions.end());
    const pid_t chip = kit::ServeChip(PortLink(Port), options, kit::NullStream(),
                                      kit::IntoFile(WorkDir + "/" + CurrentTestName() + ".chip.err"));
    const kit::RunResult run = ChipfeedApart(Args);
    EXPECT_EQ(kit::Stop(chip, 10), 0) << "chipsim";
    return run;
  }

  static inline std::string Unavailable;
  static inline std::string Wine;
  static inline std::string Server;
  static inline std::string WineLog;
  std::string Record;
};

// The usage text is one piece: seven segments joined by LF CR, then the
// line end CR LF. It comes without arguments, with an empty first argument
// (wine passes it as "" in the command-line text, which chipfeed splits
// itself), and with the switch h, and ends with status 0. A command line
// without the switch d did nothing that was asked: "No valid command line"
// alone and status 217. None of these opens a port.
TEST_F(WineChipfeed, CommandLinesThatStopBeforeTheRun) {
  const std::string usage = wanted::UsageText + "\r\n";
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
    int Status;
  };
  for (const Case& c : {Case{{}, usage, 0}, Case{{"", "-d", "COM1", "x.bin"}, usage, 0},
                        Case{{"/d", "COM1", "/h", "x.bin"}, usage, 0}, Case{{"-D", "COM1", "x.bin"}, "", 217},
                        Case{{"-p2", "x.bin"}, "", 217}}) {
    const kit::RunResult run = Chipfeed(c.Args);
    EXPECT_EQ(run.Status, c.Status) << "arguments: " << testing::PrintToString(c.Args);
    EXPECT_EQ(run.Out, "Test Reset Pin 10\r\n" + c.Out + "No valid command line\r\n")
        << "arguments: " << testing::PrintToString(c.Args);
  }
}

// A whole mode-1 run: detection, then the download into RAM, acknowledged by
// the chip. The image name holds a blank: wine hands it over quoted in the
// command-line text, which chipfeed splits itself.
TEST_F(WineChipfeed, ModeOneRunLoadsTheImageIntoRam) {
  const std::vector<uint32_t> longs = MakeImage("sample image.bin", 8);
  const kit::RunResult run = WithChip({"--chip-version", "1"}, {"-d", Port, "-p1", "sample image.bin"});
  EXPECT_EQ(run.Status, 0) << run.Out;
  const kit::Lines expected = kit::GoodRun("sample image.bin", Port, 1, longs);
  EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
  // What reached the chip on the second contact, decoded by the simulator.
  const kit::Json contact = LastContact();
  EXPECT_EQ(kit::Number(contact, "number"), 2);
  EXPECT_EQ(kit::Number(contact, "command"), 1);
  EXPECT_EQ(kit::Number(contact, "count"), 8);
  EXPECT_EQ(kit::LongsOf(contact), longs);
}

// 2,048 longs: the count and the image leave in 87 full writes of 256
// bytes and a last short one, through WriteFile on the COM port; the chip
// must decode every long.
TEST_F(WineChipfeed, LargeImageReachesTheChipIntact) {
  const std::vector<uint32_t> longs = MakeImage("large.bin", 2048);
  const kit::RunResult run = WithChip({}, {"-d", Port, "large.bin"});
  EXPECT_EQ(run.Status, 0);
  const std::vector<std::string> sent = kit::SentLines(longs);
  EXPECT_NE(run.Out.find(Lines({"Buffer length : 2048", sent[0]})), std::string::npos);
  EXPECT_NE(run.Out.find(Lines({sent[2047], "Verifying RAM"})), std::string::npos);
  const kit::Json contact = LastContact();
  EXPECT_EQ(kit::Number(contact, "count"), 2048);
  EXPECT_EQ(kit::LongsOf(contact), longs);
}

// The chip's answers take as long as its clock makes them. A slow chip
// (RC clock at 8 MHz, EEPROM with a 10 ms write cycle) needs about 7 s to
// program its EEPROM and 2 s to verify it; a RAM checksum answer may come
// 3.5 s late. Each wait lasts as long as on Linux (25 s for the RAM
// checksum and EEPROM verify, 50 s for programming), so every one of these
// downloads ends well; a wait in milliseconds gave up after 2.5 s and 5 s.
// Each case also shows from the chip's record that its answer really came
// later than that.
TEST_F(WineChipfeed, SlowChipsAreWaitedFor) {
  const std::vector<uint32_t> longs = MakeImage("slow.bin", 7);
  struct Case {
    const char* What;
    std::vector<std::string> SimOptions;
    int Mode;  // the download ends with every caption of the mode
    int Version;
    const char* SlowAck;
    double SlowerThanMs;
  };
  for (const Case& c :
       {Case{"RAM checksum after 3.5 s", {"--ack-delay", "3500"}, 1, 1, "ram", 2500},
        Case{"EEPROM programmed in about 7 s", {"--rcfast", "8", "--eeprom-write-ms", "10"}, 2, 1, "eeprom_program",
             5000},
        Case{"mode 3 at 8 MHz", {"--rcfast", "8", "--chip-version", "2"}, 3, 2, "eeprom_program", 0}}) {
    SCOPED_TRACE(c.What);
    const kit::RunResult run = WithChip(c.SimOptions, {"-d", Port, "-p" + std::to_string(c.Mode), "slow.bin"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    const kit::Lines expected = kit::GoodRun("slow.bin", Port, c.Mode, longs, c.Version);
    EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
    const kit::Json contact = LastContact();
    EXPECT_EQ(kit::Number(contact, "command"), c.Mode);
    const kit::Json ack = Ack(contact, c.SlowAck);
    EXPECT_GT(kit::Number(ack, "answer_ms") - kit::Number(ack, "start_ms"), c.SlowerThanMs);
  }
}

// A chip that never gives its RAM checksum: the wait ends after 25 s, as on
// Linux, with "Hardware lost". On each pass the host sends an echo byte and
// sleeps 25 ms, so the chip sees echo bytes for 25 s, at most one per 25 ms.
TEST_F(WineChipfeed, SilentRamChecksumEndsTheRunAfterTwentyFiveSeconds) {
  MakeImage("ack.bin", 7);
  const kit::RunResult run = WithChip({"--ack-delay", "60000"}, {"-d", Port, "-p1", "ack.bin"});
  EXPECT_EQ(run.Status, 217);
  const std::string tail = Lines({"Verifying RAM", "Hardware lost on COM5", "Program aborted"});
  const size_t at = run.Out.find(tail);
  ASSERT_NE(at, std::string::npos) << run.Out;
  EXPECT_EQ(kit::ReportMismatch(kit::ParseReport(run.Out.substr(at + tail.size()), CrLf), "EAbort", "Operation aborted"),
            "")
      << run.Out;

  // The wait as the chip saw it: from the last long to the last echo byte.
  const kit::Json contact = LastContact();
  const kit::Json ack = Ack(contact, "ram");
  const double waitMs = kit::Number(contact, "last_byte_ms") - kit::Number(ack, "start_ms");
  EXPECT_GE(waitMs, 24900);
  EXPECT_LE(waitMs, 27000);
  const double echoes = kit::Number(ack, "echoes");
  EXPECT_LE(echoes, 1001) << "25 s / 25 ms";
  EXPECT_GE(echoes, 500) << "each pass sleeps about 25 ms, not much more";
}

// No chip answers: a silent one, and a port that does not exist at all
// (CreateFileW fails). The handshake gives up after 1 s without an answer
// bit; a port that cannot be opened says why, before the usual lines.
TEST_F(WineChipfeed, WithoutAChipTheHandshakeFails) {
  const std::vector<uint32_t> longs = MakeImage("one.bin", 7);
  struct Case {
    const char* What;
    std::string PortName;
    bool Serve;
  };
  for (const Case& c : {Case{"silent chip", Port, true}, Case{"no such port", MissingPort, false}}) {
    SCOPED_TRACE(c.What);
    const std::vector<std::string> args{"-d", c.PortName, "-p1", "one.bin"};
    const kit::RunResult run = c.Serve ? WithChip({"--silent"}, args) : Chipfeed(args);
    EXPECT_EQ(run.Status, 217);
    const std::string first = c.Serve ? "reset DTR" : "Unable to open " + c.PortName + ": No such file or directory";
    kit::Lines expected = kit::StartAndListing("one.bin", c.PortName, 1, longs);
    kit::Append(expected, kit::Exactly({first, "Program aborted"}));
    kit::Append(expected, kit::AbortWith("No Propeller hardware found on " + c.PortName));
    EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
    if (c.Serve) {
      EXPECT_GE(run.Seconds, 1.0) << "a handshake bit is waited for 1 s";
    }
    // A guard against a hang only (wine's start included, on a machine that
    // may be busy): the chip's record bounds what the test is about.
    EXPECT_LT(run.Seconds, 60.0) << "wine start included";
  }
}

// A port given with the device namespace prefix is opened as it is, not as
// \\.\\\.\COM12: the run reaches the chip on COM12, and every line names the
// port as it was given.
TEST_F(WineChipfeed, PortWithTheDevicePrefixIsOpenedAsGiven) {
  const std::vector<uint32_t> longs = MakeImage("prefixed.bin", 7);
  const std::string port = "\\\\.\\COM12";
  const kit::RunResult run = WithChip({}, {"-d", port, "prefixed.bin"}, "COM12");
  EXPECT_EQ(run.Status, 0) << run.Out;
  EXPECT_NE(run.Out.find(Lines({"chipfeed will send : prefixed.bin to \\\\.\\COM12 in Mode 1"})), std::string::npos)
      << run.Out;
  EXPECT_NE(run.Out.find(Lines({"Hardware version 1 found on \\\\.\\COM12."})), std::string::npos) << run.Out;
  EXPECT_NE(run.Out.find(Lines({kit::SentLines(longs)[6], "Verifying RAM"})), std::string::npos) << run.Out;
  EXPECT_EQ(kit::LongsOf(LastContact()), longs);
}

// A name outside the ANSI code page (here CJK; wine's is 1252) opens, and
// the start line shows it in UTF-8, byte for byte.
TEST_F(WineChipfeed, ImageNamedInCjkLoads) {
  const std::vector<uint32_t> longs = MakeImage(CjkName, 7);
  const kit::RunResult run = WithChip({}, {"-d", Port, CjkName});
  EXPECT_EQ(run.Status, 0) << run.Out;
  const std::string head =
      Lines({"Test Reset Pin 10", "chipfeed will send : " + CjkName + " to COM5 in Mode 1", " resetpin : -",
             "File size : 7"});
  EXPECT_EQ(run.Out.substr(0, head.size()), head);
  EXPECT_NE(run.Out.find(Lines({kit::SentLines(longs)[6], "Verifying RAM"})), std::string::npos) << run.Out;
  EXPECT_EQ(kit::LongsOf(LastContact()), longs);
}

// On a console the same lines show the name as it is, not as the bytes of
// UTF-8 read in the console's code page (437). wine makes a console of a
// terminal: chipfeed runs with a pseudo-terminal as its standard output,
// and the test reads the screen's text from the other end. Wine's console
// draws a line with cursor movements in place of some blanks; those are
// read as blanks.
TEST_F(WineChipfeed, ConsoleShowsNamesBeyondAscii) {
  MakeImage(CjkName, 7);
  const kit::Pty terminal = kit::OpenPty();
  // In a session of its own, the first terminal it opens becomes its
  // controlling terminal, as in a shell window.
  kit::Command command = kit::Program({Wine, WindowsExe, "-d", MissingPort, CjkName},
                                      kit::TerminalAt(terminal.Slave), kit::AppendingTo(WineLog));
  command.In = kit::TerminalAt(terminal.Slave);
  command.Dir = DriveDir;
  command.NewSession = true;
  std::string screen;
  auto drain = [&] {
    while (kit::ReadAvailable(terminal.Master, screen, 5) > 0) {
    }
  };
  const kit::RunResult run = kit::Run(command, 120, drain);
  EXPECT_FALSE(run.TimedOut) << "wine on a terminal still running after 120 s: stopped";
  EXPECT_EQ(run.Status, 217);
  drain();
  close(terminal.Master);
  const std::string text = ScreenText(screen);
  EXPECT_NE(text.find("chipfeed will send : " + CjkName + " to COM300 in Mode 1\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Unable to open COM300: No such file or directory\n"), std::string::npos) << text;
}

// Images the chip cannot take are refused before any contact: more longs
// than its RAM holds, no whole long at all. The chip, serving the port all
// the while, records no contact.
TEST_F(WineChipfeed, ImagesTheChipCannotTakeAreRefusedBeforeAnyContact) {
  for (const kit::RefusedImage& refused : kit::RefusedImages()) {
    SCOPED_TRACE(refused.Name);
    kit::WriteFile(InDrive(refused.Name), refused.Bytes);
    fs::remove(Record);
    const kit::RunResult run = WithChip({}, {"-d", Port, "-p2", refused.Name});
    EXPECT_EQ(run.Status, 217);
    EXPECT_EQ(kit::CompareOutput(run.Out, kit::RefusedImageRun(refused, refused.Name, "COM5", 2), CrLf), "");
    EXPECT_TRUE(kit::Contacts(kit::ReadRecord(Record)).empty()) << "the chip was contacted";
  }
}

// The GPIO reset path runs on Windows against the same path strings. Under
// wine a path that starts with "/" is a path of the machine itself, so the
// files are the machine's own /sys/class/gpio: the pin here is "gpionone",
// whose export ("none") a kernel refuses and whose files never exist, so
// that the run touches no pin of a machine that has them. Without the files
// the export shows -1 bytes written, the run goes on, and the first reset
// fails to open the value file: an input/output error, not "no chip found".
TEST_F(WineChipfeed, GpioResetWithoutSysfsEndsTheRunAtTheFirstReset) {
  const std::vector<uint32_t> longs = MakeImage("gpio.bin", 7);
  const kit::RunResult run = WithChip({}, {"-d", Port, "-r", "gpionone", "gpio.bin"});
  EXPECT_EQ(run.Status, 217);
  kit::Lines expected = kit::Exactly({"Test Reset Pin 10", "chipfeed will send : gpio.bin to COM5 in Mode 1",
                                      " resetpin : gpionone", "Portnumber : none",
                                      "Length of port string : 4 -1 bytes written", "File size : 7", "file read7"});
  kit::Append(expected, kit::Exactly(kit::ListingLines(longs)));
  kit::Append(expected, {kit::Exact("reset gpionone")});
  kit::Append(expected, kit::IoErrorReport("Invalid filename"));
  EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
}

// Every GPIO file goes to the system by its UTF-8 name: a pin directory
// named beyond ASCII carries a whole run. The sysfs is made of plain files
// on a tmpfs over /sys/class, in a mount namespace of the test's own (root
// only), where wine starts a server of its own, which opens the files. The export and unexport files get the text
// after "gpio", the direction file "out", and the value file the last level
// written, 1.
TEST_F(WineChipfeed, GpioFilesOpenByNamesBeyondAscii) {
  const std::string unshare = FindOnPath("unshare");
  if (geteuid() != 0 || unshare.empty())
    GTEST_SKIP() << "needs root and unshare(1) for a private /sys/class (util-linux)";
  MakeImage("gpio.bin", 7);
  const std::string pin = "gpio\xE3\x83\x94\xE3\x83\xB3";  // gpioピン
  const std::string after = WorkDir + "/gpio-after";
  fs::remove_all(after);
  // Arguments of the script: $1 pin, $2 chipsim, $3 port link, $4 record,
  // $5 wine, $6 chipfeed.exe, $7 where the files are copied after the run.
  const std::string script =
      "set -e; mount -t tmpfs none /sys/class;"
      "mkdir -p /sys/class/gpio/$1; touch /sys/class/gpio/export /sys/class/gpio/unexport"
      " /sys/class/gpio/$1/direction /sys/class/gpio/$1/value;"
      "status=0; $2 --link $3 --record $4 -- $5 $6 -d COM5 -r $1 gpio.bin || status=$?;"
      "cp -r /sys/class/gpio $7; wineserver -k || true; exit $status";
  // wine opens files in its server. The suite's server, outside, would open
  // the machine's /sys/class: it is ended here, so that the run starts one
  // of its own in there (ended again by the script). The tests after this
  // one start theirs as usual. (Hiding /tmp in there would do too, but this
  // build and its files may well live below /tmp.)
  RunProgram({Server, "-k"}, WineLog);
  const kit::RunResult run = RunProgram({unshare, "-m", "--propagation", "private", "sh", "-c", script, "sh", pin,
                                         ChipSim, PortLink(Port), Record, Wine, WindowsExe, after},
                                        WineLog);
  // The session in there linked the machine's serial device again.
  EXPECT_EQ(DropForeignPortLinks(), "");
  EXPECT_EQ(run.Status, 0) << run.Out;
  const std::string head = Lines({"Test Reset Pin 10", "chipfeed will send : gpio.bin to COM5 in Mode 1",
                                  " resetpin : " + pin, "Portnumber : \xE3\x83\x94\xE3\x83\xB3",
                                  "Length of port string : 6 6 bytes written", "File size : 7"});
  EXPECT_EQ(run.Out.substr(0, head.size()), head) << run.Out;
  EXPECT_NE(run.Out.find(Lines({"reset " + pin, "reset " + pin, "Hardware version 1 found on COM5."})),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(kit::ReadFile(after + "/export"), "\xE3\x83\x94\xE3\x83\xB3");
  EXPECT_EQ(kit::ReadFile(after + "/unexport"), "\xE3\x83\x94\xE3\x83\xB3");
  EXPECT_EQ(kit::ReadFile(after + "/" + pin + "/direction"), "out");
  EXPECT_EQ(kit::ReadFile(after + "/" + pin + "/value"), "1\r\n");
}

// The serial layer alone (winport_check.exe) on a pseudo-terminal of this
// test mapped as COM6: open (also of an absent port), settings read back
// through GetCommState and GetCommTimeouts, purge of the bytes waiting
// before SerSetParams, a read that does not wait, a write, close. From this
// end the test sees the line settings and the bytes.
TEST_F(WineChipfeed, SerialLayerDrivesARealComPort) {
  if (WinportCheck.empty()) {
    if (InCi()) GTEST_FAIL() << "winport_check.exe was not built: no MinGW-w64 compiler";
    GTEST_SKIP() << "winport_check.exe was not built: no MinGW-w64 compiler (apt-get install g++-mingw-w64-x86-64)";
  }
  const kit::Pty line = kit::OpenPty();
  const int master = line.Master;
  const std::string& slavePath = line.Slave;
  // This end keeps the slave open: the line and its settings outlive the
  // program's close, and can be read here afterwards.
  const int slave = open(slavePath.c_str(), O_RDWR | O_NOCTTY);
  ASSERT_GE(slave, 0);
  termios raw{};
  tcgetattr(slave, &raw);
  cfmakeraw(&raw);
  tcsetattr(slave, TCSANOW, &raw);
  const std::string link = PortLink(6);
  fs::remove(link);
  fs::create_symlink(slavePath, link);
  // Waiting input that SerSetParams must throw away.
  ASSERT_EQ(write(master, "stale", 5), 5);

  const kit::RunResult run = RunProgram({Wine, WinportCheck, "COM6", MissingPort}, WineLog);
  fs::remove(link);
  EXPECT_EQ(run.Status, 0) << run.Out;
  for (const char* check : {"open-absent-port", "read-invalid-handle", "write-invalid-handle", "open",
                            "state-9600-2-stop-rtscts", "state-115200-8N1", "timeouts",
                            "read-after-purge", "read-does-not-wait", "write", "reopen-after-close"})
    EXPECT_NE(run.Out.find(std::string("ok ") + check + "\r\n"), std::string::npos) << check << "\n" << run.Out;

  // The last settings applied: 115200 baud, 8 data bits, no parity, one stop
  // bit, no RTS/CTS.
  termios tios{};
  ASSERT_EQ(tcgetattr(slave, &tios), 0);
  EXPECT_EQ(cfgetospeed(&tios), static_cast<speed_t>(B115200));
  EXPECT_EQ(tios.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(tios.c_cflag & (PARENB | CSTOPB | CRTSCTS), 0u);
  // The bytes written arrived unchanged.
  std::string received;
  while (received.size() < 5 && kit::ReadAvailable(master, received, 2000) > 0) {
  }
  EXPECT_EQ(received, "hello");
  close(slave);
  close(master);
}

// The Windows file errors with their messages: no such file, no such
// folder, a folder in place of the file, and a device (NUL) that has no
// size to go by. Nothing touches the port.
TEST_F(WineChipfeed, ImageFileErrorsCarryTheWindowsMessages) {
  fs::create_directories(InDrive("folder"));
  struct Case {
    std::string Path;
    std::string Message;
  };
  for (const Case& c : {Case{"missing.bin", "File not found"}, Case{"no-such-folder\\x.bin", "Invalid filename"},
                        Case{"folder", "Access denied"}, Case{"NUL", "Not a regular file"}}) {
    SCOPED_TRACE(c.Path);
    const kit::RunResult run = Chipfeed({"-d", MissingPort, c.Path});
    EXPECT_EQ(run.Status, 217);
    kit::Lines expected = kit::Exactly(
        {"Test Reset Pin 10", "chipfeed will send : " + c.Path + " to " + MissingPort + " in Mode 1", " resetpin : -"});
    kit::Append(expected, kit::IoErrorReport(c.Message));
    EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
  }
}

// ---- The switches beyond the download: -b, -q, -V, -l, -f ----

// Standard error of a failure with "-q": "chipfeed: " + the reason, then at
// most two hints, each line ended CR LF; nothing on standard output.
void ExpectBriefFailure(const kit::RunResult& Run, const std::string& Reason) {
  EXPECT_EQ(Run.Status, 217);
  EXPECT_EQ(Run.Out, "") << "nothing on standard output";
  const std::vector<std::string> lines = kit::SplitLines(Run.Err, CrLf);
  ASSERT_GE(lines.size(), 1u) << Run.Err;
  EXPECT_EQ(lines[0], "chipfeed: " + Reason);
  EXPECT_LE(lines.size(), 3u) << Run.Err;
  for (std::size_t i = 1; i < lines.size(); ++i) EXPECT_TRUE(lines[i].starts_with("hint: ")) << lines[i];
  EXPECT_TRUE(Run.Err.ends_with(CrLf)) << Run.Err;
}

// Command lines that end before any port is opened, each output whole and
// standard error empty: the version (whatever else is on the line), and
// the command lines that name what is wrong with them before "No valid
// command line".
TEST_F(WineChipfeed, SwitchesAnsweredBeforeAnyPortIsOpened) {
  const std::string version = "chipfeed " CHIPFEED_EXPECTED_VERSION "\r\n";
  const std::string first = "Test Reset Pin 10\r\n", invalid = "No valid command line\r\n";
  struct Case {
    std::vector<std::string> Args;
    std::string Out;
    int Status;
  };
  for (const Case& c : {Case{{"--version"}, version, 0}, Case{{"-V"}, version, 0},
                        Case{{"/V", "-d", Port, "-p", "2", "x.bin"}, version, 0},
                        Case{{"-d", "COM5", "-p", "2", "x.bin"}, first + "Unknown argument: -p\r\n" + invalid, 217},
                        Case{{"-d", "COM5", "-b", "12k", "x.bin"}, first + "Invalid line rate: 12k\r\n" + invalid, 217}}) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const kit::RunResult run = ChipfeedApart(c.Args);
    EXPECT_EQ(run.Out, c.Out);
    EXPECT_EQ(run.Err, "");
    EXPECT_EQ(run.Status, c.Status);
  }
}

// "-b RATE" goes to the port through DCB.BaudRate, for both contacts: on a
// paced line the chip hears every byte at that rate (the handshake's 509
// bytes take 508 byte times of it), the download is clean, and the start
// lines name the rate. 57,600 and 230,400 are rates that wine carries onto
// the pseudo-terminal as they are (some others it does not: see
// FastLoadingAtTheChipsOwnRate).
TEST_F(WineChipfeed, TheUsersLineRateCarriesBothContacts) {
  struct Case {
    int Rate;
    int Mode;
    std::size_t Longs;
  };
  for (const Case& c : {Case{230400, 1, 2048}, Case{57600, 3, 300}}) {
    SCOPED_TRACE(std::to_string(c.Rate) + " baud, mode " + std::to_string(c.Mode));
    const std::vector<uint32_t> longs = MakeImage("rate.bin", c.Longs);
    fs::remove(Record);
    const kit::RunResult run = WithChip({"--pace", "--ack-delay", "0"},
                                        {"-d", Port, "-b", std::to_string(c.Rate), "-p" + std::to_string(c.Mode), "rate.bin"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    kit::Lines expected = kit::GoodRun("rate.bin", Port, c.Mode, longs);
    expected.insert(expected.begin() + 3, kit::Exact(" line rate : " + std::to_string(c.Rate)));
    EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");
    const kit::Json record = kit::ReadRecord(Record);
    const std::vector<kit::Json>& contacts = kit::Contacts(record);
    ASSERT_EQ(contacts.size(), 2u);
    const double byteMs = 10 * 1000.0 / c.Rate;
    for (const kit::Json& contact : contacts) {
      EXPECT_EQ(kit::Number(contact, "line_rate"), c.Rate);
      EXPECT_EQ(kit::Items(contact, "line_rates").size(), 1u) << "one rate for the whole contact";
      EXPECT_EQ(kit::Text(contact, "rate_verdict"), "clean");
      EXPECT_GE(kit::Number(contact, "handshake_done_ms") - kit::Number(contact, "first_byte_ms"), 508 * byteMs - 1e-3);
    }
    EXPECT_EQ(kit::LongsOf(contacts[1]), longs);
    EXPECT_EQ(kit::Text(contacts[1], "checksum"), "ok");
    EXPECT_TRUE(kit::Items(contacts[1], "corrupted_longs").empty());
  }
}

// A rate that the driver takes in SetCommState but does not run (wine on a
// pty keeps 38,400 for some, such as 250,000, and reads that back) must not
// read as a chip that does not answer: either the contacts run at the rate
// (the chip's record shows it), or the run ends at the port with the reason
// why, before any contact.
TEST_F(WineChipfeed, ARateThePortDoesNotRunIsNoMissingChip) {
  const std::vector<uint32_t> longs = MakeImage("odd.bin", 100);
  fs::remove(Record);
  const kit::RunResult run = WithChip({"--pace"}, {"-d", Port, "-b", "250000", "odd.bin"});
  const kit::Json record = kit::ReadRecord(Record);
  const std::vector<kit::Json>& contacts = kit::Contacts(record);
  if (run.Status == 0) {
    ASSERT_EQ(contacts.size(), 2u);
    for (const kit::Json& contact : contacts) EXPECT_EQ(kit::Number(contact, "line_rate"), 250000);
    return;
  }
  EXPECT_EQ(run.Status, 217);
  EXPECT_NE(run.Out.find("Unable to configure " + Port + ": The port does not run at this line rate\r\n"),
            std::string::npos)
      << run.Out;
  EXPECT_EQ(run.Out.find("No Propeller hardware found"), std::string::npos) << run.Out;
  // (The port's purge before the settings may show as a contact.)
  for (const kit::Json& contact : contacts) {
    EXPECT_EQ(kit::Number(contact, "bytes_received"), 0) << "nothing reaches the chip at a rate the port does not run";
  }
}

// "-q" on a good run: one line on standard output and nothing on standard
// error (a file there, no console: no progress line). The time in it is
// the whole run's, in tenths of a second: at least as long as the chip saw
// from the first handshake byte to its last answer (the line is paced, so
// that span is real: 2,048 longs at 115,200 baud take about 2 s). With
// "-f" the line ends with the fast rate.
TEST_F(WineChipfeed, QuietRunSaysOneLine) {
  struct Case {
    const char* What;
    std::vector<std::string> SimOptions;
    std::vector<std::string> Switches;
    std::string Ending;
    double ChipSecondsAtLeast;  // the line's own time for the bytes
  };
  for (const Case& c :
       {Case{"ROM download", {"--pace"}, {}, " s; program started", 2048 * 11 * 10 / 115200.0},
        Case{"fast loading", {"--pace", "--rcfast", "8"}, {"-f"}, " s; program started; fast at 500000 baud",
             2048 * 4 * 10 / 500000.0}}) {
    SCOPED_TRACE(c.What);
    const std::vector<uint32_t> longs = MakeImage("quiet.bin", 2048);
    fs::remove(Record);
    std::vector<std::string> args{"-q", "-d", Port};
    args.insert(args.end(), c.Switches.begin(), c.Switches.end());
    args.push_back("quiet.bin");
    const kit::RunResult run = WithChipApart(c.SimOptions, args);
    EXPECT_EQ(run.Status, 0) << run.Err;
    EXPECT_EQ(run.Err, "");
    std::smatch verdict;
    ASSERT_TRUE(std::regex_match(run.Out, verdict,
                                 std::regex("Loaded 2048 longs into RAM on COM5 in ([0-9]+\\.[0-9])" +
                                            std::regex_replace(c.Ending, std::regex("[.;]"), "\\$&") + "\r\n")))
        << run.Out;
    const kit::Json record = kit::ReadRecord(Record);
    const std::vector<kit::Json>& contacts = kit::Contacts(record);
    ASSERT_EQ(contacts.size(), 2u);
    EXPECT_TRUE(kit::Flag(contacts[1], "launched"));
    double lastAnswerMs = 0;
    if (c.Switches.empty()) {
      EXPECT_EQ(kit::LongsOf(contacts[1]), longs);
      lastAnswerMs = kit::Number(Ack(contacts[1], "ram"), "answer_ms");
    } else {
      EXPECT_EQ(kit::Text(contacts[1], "ram_at_start"), chipmodel::RamHash(chipmodel::LoadedRam(longs)));
      lastAnswerMs = kit::Number(contacts[1], "program_started_ms");
    }
    const double chipSeconds = (lastAnswerMs - kit::Number(contacts[0], "first_byte_ms")) / 1000;
    EXPECT_GE(chipSeconds, c.ChipSecondsAtLeast) << "the line is paced";
    EXPECT_GE(std::stod(verdict.str(1)) + 0.1, chipSeconds) << "the verdict's time, against the chip's record";
  }
}

// "-q" on a failure: nothing on standard output, the reason on standard
// error after "chipfeed: " with at most two hints, status 217. A chip that
// never answers, a port that does not exist, a mistyped switch.
TEST_F(WineChipfeed, QuietFailureTellsItsReasonOnStandardError) {
  MakeImage("quiet.bin", 20);
  {
    SCOPED_TRACE("silent chip");
    const kit::RunResult run = WithChipApart({"--silent"}, {"-q", "-d", Port, "quiet.bin"});
    ExpectBriefFailure(run, "No Propeller hardware found on COM5");
    EXPECT_EQ(kit::Contacts(kit::ReadRecord(Record)).size(), 1u) << "the detection only";
  }
  struct Case {
    std::vector<std::string> Args;
    std::string Reason;
    std::string Hint;  // a hint that must be among them
  };
  for (const Case& c : {Case{{"-q", "-d", MissingPort, "quiet.bin"},
                             "Unable to open " + MissingPort + ": No such file or directory",
                             "hint: chipfeed -l lists the serial ports of this machine"},
                        Case{{"-q", "-d", MissingPort, "-p", "2", "quiet.bin"}, "Unknown argument: -p", "hint: usage: "}}) {
    SCOPED_TRACE(testing::PrintToString(c.Args));
    const kit::RunResult run = ChipfeedApart(c.Args);
    ExpectBriefFailure(run, c.Reason);
    EXPECT_NE(run.Err.find("\r\n" + c.Hint), std::string::npos) << run.Err;
  }
}

// "-l" lists the COM names of HARDWARE\DEVICEMAP\SERIALCOMM. Wine enters
// there every name it links at the start of its session, which in the
// tests' prefix is every name pinned (COM1 to COM255 or 256): the names the
// tests map are among them. One name a line, in natural order (COM9 before
// COM10), each once; nothing else is printed.
TEST_F(WineChipfeed, PortListNamesTheMappedPortsInOrder) {
  const kit::RunResult run = ChipfeedApart({"-l", "-d", Port, "x.bin"});
  EXPECT_EQ(run.Status, 0);
  EXPECT_EQ(run.Err, "");
  ASSERT_TRUE(run.Out.ends_with(CrLf)) << run.Out;
  std::vector<int> numbers;
  std::set<std::string> names;
  for (const std::string& line : kit::SplitLines(run.Out, CrLf)) {
    std::smatch port;
    ASSERT_TRUE(std::regex_match(line, port, std::regex("COM([1-9][0-9]*)(  .+)?"))) << "line: " << line;
    numbers.push_back(std::stoi(port[1]));
    names.insert("COM" + port.str(1));
  }
  for (int mapped : MappedPorts) EXPECT_EQ(names.count("COM" + std::to_string(mapped)), 1u) << "COM" << mapped;
  EXPECT_EQ(names.count(MissingPort), 0u);
  const auto disorder = std::adjacent_find(numbers.begin(), numbers.end(), std::greater_equal<int>());
  if (disorder != numbers.end()) ADD_FAILURE() << "COM" << *disorder << " before COM" << *(disorder + 1);
}

// "-f" loads stage 2 through the boot ROM at the user's rate, then the image
// at the fast rate chosen from the chip's clock, set through DCB.BaudRate
// in the middle of the contact: the chip's record shows the exchanges at
// that rate, stage 2's answers, and the program started with hub RAM as the
// ROM would have left it. The clocks here give rates that wine carries onto
// the pseudo-terminal: 500,000 (8 MHz) and 1,000,000 (20 MHz). At 12 MHz the
// rate would be 576,000, which wine 8 takes in SetCommState and reads back
// from GetCommState as 38,400, the rate the line then really runs at.
TEST_F(WineChipfeed, FastLoadingAtTheChipsOwnRate) {
  struct Case {
    const char* Mhz;
    int Rate;
  };
  for (const Case& c : {Case{"8", 500000}, Case{"20", 1000000}}) {
    SCOPED_TRACE(std::string(c.Mhz) + " MHz");
    const std::vector<uint32_t> longs = MakeImage("fast.bin", 2048);
    fs::remove(Record);
    const kit::RunResult run =
        WithChip({"--pace", "--rcfast", c.Mhz}, {"-d", Port, "-f", "-b", "230400", "fast.bin"});
    EXPECT_EQ(run.Status, 0) << run.Out;
    kit::Lines expected = kit::StartAndListing("fast.bin", Port, 1, longs);
    expected.insert(expected.begin() + 3, kit::Exact(" line rate : 230400"));
    kit::Append(expected, kit::Detection(Port, 1));
    kit::Append(expected, kit::Exactly({"reset DTR", "Loading stage 2", "Fast rate : " + std::to_string(c.Rate),
                                        "Loading RAM", "Buffer length : 2048"}));
    kit::Append(expected, kit::Exactly(kit::SentLines(longs)));
    kit::Append(expected, kit::Exactly({"Verifying RAM"}));
    EXPECT_EQ(kit::CompareOutput(run.Out, expected, CrLf), "");

    const kit::Json download = LastContact();
    EXPECT_EQ(kit::Number(download, "number"), 2);
    EXPECT_EQ(kit::Number(download, "line_rate"), 230400);
    EXPECT_EQ(kit::Text(download, "checksum"), "ok") << "stage 2 itself, through the ROM";
    EXPECT_TRUE(kit::Flag(download, "launched"));
    // The clock measured at 230,400 baud, then stage 2's ready, the one block
    // and the whole image, each answered 0xF8, at the fast rate.
    const std::vector<kit::Json>& exchanges = kit::Items(download, "exchanges");
    ASSERT_EQ(exchanges.size(), 4u);
    EXPECT_EQ(kit::Number(exchanges[0], "rate"), 230400);
    for (std::size_t i = 1; i < exchanges.size(); ++i) {
      SCOPED_TRACE("exchange " + std::to_string(i));
      EXPECT_EQ(kit::Number(exchanges[i], "rate"), c.Rate);
      const std::vector<kit::Json>& replies = kit::Items(exchanges[i], "replies");
      ASSERT_EQ(replies.size(), 1u);
      EXPECT_EQ(replies[0].Value, 0xF8);
    }
    EXPECT_GE(kit::Number(download, "program_started_ms"), kit::Number(download, "launch_ms"));
    EXPECT_EQ(kit::Text(download, "ram_at_start"), chipmodel::RamHash(chipmodel::LoadedRam(longs)));
  }
}

}  // namespace
