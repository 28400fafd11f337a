// chipbench: how close chipfeed comes to the serial line's physical floor,
// what it costs in CPU and memory, how it holds up with many boards at once,
// and what fast loading ("-f") gains.
//
// Every run starts fresh simulated chips (chipsim, paced at the line rate
// unless told otherwise), runs chipfeed against them and measures chipfeed
// alone:
//   - wall time, from just before the fork to the exit stop (the reaping
//     where there is none);
//   - CPU time, user + system, from wait4();
//   - peak resident memory, VmHWM of chipfeed's own address space, read at
//     the exit stop (ptrace, PTRACE_O_TRACEEXIT): ru_maxrss would also count
//     the forked copy of chipbench before exec;
// and takes chipsim's own lag against the line (lag_ms_max of its record:
// how late the simulated chip took bytes and sent replies; a large lag means
// the machine, not chipfeed, slowed the line down).
// Each run is checked: exit status 0, the whole output line for line, on a
// terminal the last line shown before chipfeed's final wait, and the chip's
// record showing the whole image received (for "-f": hub RAM as the image
// leaves it when the program starts) and every acknowledgement answered
// good. A run that fails its check makes chipbench exit 1.
//
// Three tables:
//   1. image sizes x line rates x modes, one board: wall / floor, CPU / wall,
//      peak memory, chipsim's lag;
//   2. N boards at once, each with its own chipsim, 2,048 longs in mode 1 at
//      115200 baud: the worst and the mean wall / floor over the N;
//   3. fast loading, 8,192 longs with "-f -b 230400" at chip clocks of 8, 12
//      and 20 MHz, beside the same image through the boot ROM at 115200 and
//      230400, each broken into its steps as the chip's record times them.
//
// The floor of a run is what the line and the mandated waits cost, with
// B = 10 bits / rate a byte (86.8 us at 115200 baud, 43.4 us at 230400):
//   - three resets of 25 + 90 ms (detection, its closing reset, download);
//   - each handshake: the host's 509 bytes, then the chip's last reply byte,
//     which can only follow the host's last 0xF9: 510 B, twice. The
//     detection's command long (11 B) leaves during its closing reset and
//     costs nothing extra;
//   - the download: command, count and longs, 11 B each;
//   - the acknowledgements (one in mode 1; RAM checksum, EEPROM programming
//     and EEPROM verify in modes 2 and 3). Each wait begins on the chip when
//     the one before it ends (the first with the last long) and the chip is
//     ready after its own time for the step: the RAM checksum, the EEPROM's
//     programming and its verify, in clocks of its RC oscillator as chipsim
//     counts them (or --ack-delay). The host sends an echo byte once the
//     line is free and then one every 25 ms; the chip lines up on the first
//     echo byte that reaches it ready and answers the next one, which costs
//     B more to reach the host. So a step whose first echo byte arrives at
//     e, with the chip ready at r, ends at e + 25 (k + 1) + B, where k is
//     the least whole number with e + 25 k >= r; the next step's first echo
//     byte leaves then. That is the host that keeps its 25 ms exactly. A
//     real host's pause runs a little over, and over the EEPROM's seconds
//     of echo bytes its last ones drift off that grid, landing anywhere
//     within 25 ms after the chip is ready: a run in mode 2 or 3 can come in
//     a few ms under the floor (never more than 25 ms a step).
// Start-up and the listing of the image before the first reset are
// chipfeed's own cost and not part of the floor. Unpaced (a smoke run), the
// floor is the same: chipfeed times the line itself and waits until it has
// carried the image before its first echo byte; only the handshakes may come
// in under it there, as the chip answers at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/chipmodel.h"
#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/transcript.h"

using kit::ReadFile;

namespace {

using Clock = std::chrono::steady_clock;

constexpr double ResetMs = 25.0 + 90.0;
constexpr int Resets = 3;
constexpr double EchoPauseMs = 25.0;
constexpr double HandshakeBytes = 509 + 1;
constexpr double BytesPerLong = 11;
// chipsim's defaults, which chipbench does not change.
constexpr double DefaultMhz = 12;
constexpr double EepromWriteMs = 5;
// The last line precedes a wait of at least 25 ms; the margin is for a
// reader thread that is scheduled late on a busy machine.
constexpr double MinLeadMs = 10.0;
// How far the record's ready time of a step may be from what the floor
// counts for it before the floor is taken to be out of date (the record
// gives times to the microsecond).
constexpr double ChipTimeToleranceMs = 0.01;

// The targets.
constexpr double WallTarget = 1.02;          // of the floor
constexpr double SpeedUpTarget = 1.88;       // 230400 against 115200
constexpr double CpuTarget = 0.05;           // of wall
constexpr long PeakTargetKiB = 4096;
constexpr int TargetBoards = 32;
constexpr double FastTargetSlowS = 1.6;      // at 8 MHz
constexpr double FastTargetFastS = 1.0;      // at 20 MHz

struct Options {
  std::string Chipfeed;
  std::string Chipsim;
  std::string WorkDir;
  bool Keep = false;
  bool CheckTargets = false;
  bool Markdown = false;
  int Repeat = 3;        // table 1 in mode 1, table 3
  int RepeatEeprom = 1;  // table 1 in modes 2 and 3: the chip's EEPROM takes 5.3 s of each
  int RepeatBoards = 1;  // table 2
  std::vector<int> Tables{1, 2, 3};
  std::vector<uint32_t> Longs{16, 2048, 8192};
  std::vector<int> Rates{115200, 230400};
  std::vector<int> Modes{1, 2, 3};
  std::vector<std::string> Outputs{"file"};
  bool Paced = true;
  std::vector<int> Boards{8, 16, 32};
  uint32_t BoardLongs = 2048;
  int BoardRate = 115200;
  std::vector<double> FastMhz{8, 12, 20};
  uint32_t FastLongs = 8192;
  int FastRate = 230400;
  double AckDelayMs = -1;  // >= 0: chipsim --ack-delay
};

// What the chip's record says each step took, in ms of chipsim's clock;
// -1 for a step the run did not have.
struct Steps {
  double Detect = -1;    // the detection contact: its reset to the download's reset
  double RomLoad = -1;   // the download's reset, handshake and longs (for -f: stage 2's)
  double Checksum = -1;  // the last long to the ROM's RAM checksum answer
  double Eeprom = -1;    // modes 2 and 3: the checksum answer to the verify answer
  double Launch = -1;    // -f: the ROM's answer to stage 2 running
  double Switch = -1;    // -f: stage 2 running to its ready at the fast rate (clock measured, rate switched)
  double Data = -1;      // -f: the first block to stage 2's last answer
};

struct Sample {
  bool Ok = false;
  std::string Problem;
  double WallMs = 0;
  double CpuMs = 0;
  long PeakKiB = -1;  // VmHWM at exit
  double LagMs = -1;  // chipsim's lag_ms_max
  double LeadMs = -1; // pty: the last output arrived this long before chipfeed ended
  int FastRate = 0;   // -f: the rate stage 2 ran at
  double SpanMs = -1; // the record: the first reset to the last answer at the host
  double ChipCpuMs = -1;  // table 2: the CPU time of this board's chipsim
  Steps Step;
};

// One run of chipfeed: what it is given.
struct Case {
  uint32_t Longs = 0;
  int Rate = 115200;
  int Mode = 1;
  std::string Output = "file";
  bool Paced = true;
  bool Fast = false;
  double Mhz = DefaultMhz;
};

// The simulated chips serving now: a benchmark that gives up stops them,
// or they would serve on with nobody to end them.
std::set<pid_t> g_liveChips;

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "chipbench: %s\n", message.c_str());
  for (pid_t chip : g_liveChips) kill(chip, SIGTERM);
  std::exit(2);
}

std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* format, ...) {
  char text[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// ---- The floor --------------------------------------------------------------------

double ByteMs(int rate) { return 10.0 * 1000.0 / rate; }

double ClocksMs(double clocks, double mhz) { return clocks / (mhz * 1000.0); }

// The chip's own time for each acknowledgement of a download of `longs` in
// `mode`, as chipsim counts it: the RAM checksum (zero fill of the rest of
// hub RAM and the byte sum), and for modes 2 and 3 the EEPROM's 512 pages,
// each its write cycle rounded up to the ROM's poll period, plus the
// sending, and the verify.
std::vector<double> ChipStepMs(uint32_t longs, int mode, double mhz, double ackDelayMs) {
  const int steps = mode > 1 ? 3 : 1;
  if (ackDelayMs >= 0) return std::vector<double>(static_cast<size_t>(steps), ackDelayMs);
  const double ram = ClocksMs(chipmodel::ByteSumClocks +
                                  chipmodel::ZeroFillClocksPerLong * (chipmodel::RamLongs - static_cast<double>(longs)),
                              mhz);
  std::vector<double> ms{ram};
  if (mode > 1) {
    const double polls = std::ceil(EepromWriteMs * mhz * 1000.0 / chipmodel::EepromPollClocks - 1e-9);
    ms.push_back(ClocksMs(chipmodel::EepromPages * polls * chipmodel::EepromPollClocks + chipmodel::EepromSendClocks,
                          mhz));
    ms.push_back(ClocksMs(chipmodel::EepromVerifyClocks, mhz));
  }
  return ms;
}

// The acknowledgements from the moment the last long is in (see the top of
// the file): the chip answers on the second echo byte that finds it ready.
double AckStepsMs(const std::vector<double>& chipMs, double byteMs) {
  double hostSends = 0;   // the host's next first echo byte leaves
  double chipWaits = 0;   // the chip's step begins
  for (double step : chipMs) {
    const double firstEcho = hostSends + byteMs;
    const double k = std::max(0.0, std::ceil((chipWaits + step - firstEcho) / EchoPauseMs - 1e-9));
    const double answer = firstEcho + EchoPauseMs * (k + 1);
    chipWaits = answer;
    hostSends = answer + byteMs;
  }
  return hostSends;
}

double FloorMs(const Case& c, double ackDelayMs) {
  const double b = ByteMs(c.Rate);
  const double wire = 2 * HandshakeBytes + BytesPerLong * (static_cast<double>(c.Longs) + 2);
  return Resets * ResetMs + wire * b + AckStepsMs(ChipStepMs(c.Longs, c.Mode, c.Mhz, ackDelayMs), b);
}

// ---- Running chipfeed ---------------------------------------------------------------

std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> items;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) items.push_back(item);
  return items;
}

// "VmHWM:     2904 kB" -> 2904; -1 when the field is missing.
long ProcField(const std::string& text, const std::string& field) {
  const size_t at = text.find(field);
  if (at == std::string::npos) return -1;
  return std::strtol(text.c_str() + at + field.size(), nullptr, 10);
}

// chipsim processes that a wait for chipfeed reaped: they ended on their own.
std::set<pid_t> g_chipsEnded;

// A fresh simulated chip, serving on the symbolic link `link` once ready.
pid_t StartChip(const Options& o, const Case& c, const std::string& link, const std::string& record) {
  unlink(link.c_str());
  std::vector<std::string> options{"--record", record, "--rcfast", Format("%g", c.Mhz)};
  if (o.AckDelayMs >= 0) {
    options.push_back("--ack-delay");
    options.push_back(Format("%.0f", o.AckDelayMs));
  }
  if (c.Paced) options.push_back("--pace");
  const pid_t chip =
      kit::ServeChip(link, options, kit::NullStream(), kit::AppendingTo(o.WorkDir + "/chipsim.log"), o.Chipsim);
  g_liveChips.insert(chip);
  return chip;
}

// User + system time of a running process so far, in ms; -1 if unknown.
double ProcessCpuMs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields 3 on: state, ..., utime (14) and stime (15).
  for (int i = 3; i <= 15 && fields >> field; ++i)
    if (i >= 14) ticks += std::atof(field.c_str());
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void StopChip(pid_t chip) {
  g_liveChips.erase(chip);
  if (g_chipsEnded.erase(chip)) return;
  kit::Stop(chip, 10);
}

// Drains a pty master the way a terminal does, keeping what it sees.
struct PtyReader {
  int Master = -1;
  std::string Text;  // the reader thread's until it is joined
  std::atomic<int64_t> LastNs{0};  // steady clock of the last read with data
  std::thread Thread;

  void Start() {
    Thread = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(Master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: every slave descriptor is closed
        Text.append(buffer, static_cast<size_t>(n));
        LastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
      }
    });
  }
};

// A started chipfeed: traced only to stop it once at its exit.
struct Child {
  pid_t Pid = -1;
  Clock::time_point Start;
  Clock::time_point End;
  Sample* Out = nullptr;
  bool Done = false;
  bool ExitStopped = false;  // End was taken at the exit stop
};

Child Launch(const std::vector<std::string>& args, int outFd, const std::string& errPath, Sample* out) {
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (errFd < 0 || nullFd < 0) Die("cannot open " + errPath + " or /dev/null");
  Child child;
  child.Out = out;
  child.Start = Clock::now();
  child.Pid = fork();
  if (child.Pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (child.Pid == 0) {
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(errFd);
  close(nullFd);
  // The stop after execv, taken at once (not when the next children are
  // started too): from here on only the exit is of interest.
  int status = 0;
  while (waitpid(child.Pid, &status, __WALL) < 0) {
    if (errno != EINTR) Die(std::string("waitpid: ") + std::strerror(errno));
  }
  if (WIFSTOPPED(status) && WSTOPSIG(status) == SIGTRAP) {
    ptrace(PTRACE_SETOPTIONS, child.Pid, nullptr,
           reinterpret_cast<void*>(static_cast<intptr_t>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
    ptrace(PTRACE_CONT, child.Pid, nullptr, nullptr);
  } else if (WIFEXITED(status) || WIFSIGNALED(status)) {
    // No exec: chipfeed could not be started.
    child.End = Clock::now();
    child.Done = true;
    out->Problem = "chipfeed could not be started (status " + std::to_string(kit::StatusOf(status)) + ")";
  } else {
    Die("chipfeed stopped before it started");
  }
  return child;
}

// Waits for every child to end, measuring each: its peak memory at its exit
// stop, its CPU time from wait4.
void ReapAll(std::vector<Child>& children) {
  size_t left = 0;
  for (const Child& c : children) left += c.Done ? 0 : 1;
  while (left > 0) {
    int status = 0;
    rusage usage{};
    const pid_t got = wait4(-1, &status, __WALL, &usage);
    if (got < 0) {
      if (errno == EINTR) continue;
      Die(std::string("wait4: ") + std::strerror(errno));
    }
    auto it = std::find_if(children.begin(), children.end(),
                           [&](const Child& c) { return c.Pid == got && !c.Done; });
    if (it == children.end()) {
      if (WIFEXITED(status) || WIFSIGNALED(status)) g_chipsEnded.insert(got);
      continue;
    }
    Sample& s = *it->Out;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      // The exit stop ends the wall time where there was one: what the
      // tracer takes to read the memory figure and let the process go is
      // the benchmark's, not chipfeed's (with 32 boards ending together, it
      // queues up).
      if (!it->ExitStopped) it->End = Clock::now();
      it->Done = true;
      --left;
      s.WallMs = std::chrono::duration<double, std::milli>(it->End - it->Start).count();
      auto ms = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
      };
      s.CpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
      // Where tracing is not allowed there was no exit stop: ru_maxrss,
      // which can only be larger, stands in.
      if (s.PeakKiB < 0) s.PeakKiB = usage.ru_maxrss;
      const int code = kit::StatusOf(status);
      s.Ok = code == 0;
      if (!s.Ok) s.Problem = "chipfeed exited with status " + std::to_string(code);
      continue;
    }
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      it->End = Clock::now();
      it->ExitStopped = true;
      s.PeakKiB = ProcField(ReadFile("/proc/" + std::to_string(got) + "/status"), "VmHWM:");
      ptrace(PTRACE_CONT, got, nullptr, nullptr);
    } else {
      ptrace(PTRACE_CONT, got, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
}

// ---- Checking a run ------------------------------------------------------------------

// The whole output of a good run.
kit::Lines ExpectedOutput(const Case& c, const std::string& image, const std::string& port,
                          const std::vector<uint32_t>& longs) {
  kit::Lines lines;
  if (c.Fast) {
    lines = kit::StartAndListing(image, port, 1, longs);
    kit::Append(lines, kit::Detection(port, 1));
    kit::Append(lines, kit::Exactly({"reset DTR", "Loading stage 2"}));
    lines.push_back(kit::Matching("Fast rate : [0-9]+"));
    kit::Append(lines, kit::Exactly({"Loading RAM", "Buffer length : " + std::to_string(longs.size())}));
    kit::Append(lines, kit::Exactly(kit::SentLines(longs)));
    lines.push_back(kit::Exact("Verifying RAM"));
  } else {
    lines = kit::GoodRun(image, port, c.Mode, longs);
  }
  // After the start lines: the rate given with -b.
  lines.insert(lines.begin() + 3, kit::Exact(" line rate : " + std::to_string(c.Rate)));
  return lines;
}

double Ms(const kit::Json& object, const std::string& field) { return kit::Number(object, field); }

// The record must show the detection and the download, each finished, at
// the rate asked for; the download with the whole image and every
// acknowledgement answered good, each after the chip's own time that the
// floor counts. Fills in the steps and chipsim's lag.
std::string CheckRecord(const std::string& path, const Case& c, const std::vector<uint32_t>& longs,
                        double ackDelayMs, Sample& s) try {
  const kit::Json record = kit::ReadRecord(path);
  s.LagMs = Ms(record, "lag_ms_max");
  const std::vector<kit::Json>& contacts = kit::Contacts(record);
  if (contacts.size() != 2) return "the chip's record has " + std::to_string(contacts.size()) + " contacts, not 2";
  const kit::Json& detect = contacts[0];
  const kit::Json& load = contacts[1];
  for (const kit::Json& contact : contacts) {
    if (kit::Text(contact, "state") != "finished") return "a contact in the chip's record did not finish";
    if (Ms(contact, "line_rate") != c.Rate) {
      return Format("the chip heard the host at %.0f baud, not %d", Ms(contact, "line_rate"), c.Rate);
    }
  }
  if (Ms(detect, "command") != 0) return "the detection contact did not end with command 0";
  const uint32_t count = static_cast<uint32_t>(Ms(load, "count"));
  if (Ms(load, "command") != 1 && c.Fast) return "stage 2 did not go in with command 1";
  if (!c.Fast && (Ms(load, "command") != c.Mode || count != longs.size() || kit::LongsOf(load) != longs)) {
    return "the chip's record has no download with command " + std::to_string(c.Mode) + " and all " +
           std::to_string(longs.size()) + " longs";
  }
  const std::vector<kit::Json>& acks = kit::Items(load, "acks");
  const std::vector<double> chip = ChipStepMs(count, c.Fast ? 1 : c.Mode, c.Mhz, ackDelayMs);
  if (acks.size() != chip.size()) return "the chip's record does not show every acknowledgement";
  for (size_t i = 0; i < acks.size(); ++i) {
    if (kit::Flag(acks[i], "fail") || !kit::Flag(acks[i], "answered")) {
      return "the chip's record does not show every acknowledgement answered good";
    }
    const double took = Ms(acks[i], "ready_ms") - Ms(acks[i], "start_ms");
    if (std::fabs(took - chip[i]) > ChipTimeToleranceMs) {
      return Format("the chip took %.3f ms for its %s, the floor counts %.3f: chipbench is out of date", took,
                    kit::Text(acks[i], "name").c_str(), chip[i]);
    }
  }
  s.Step.Detect = Ms(load, "start_ms") - Ms(detect, "start_ms");
  s.SpanMs = Ms(acks.back(), "answer_ms") + ByteMs(c.Rate) - Ms(detect, "start_ms");
  s.Step.RomLoad = Ms(load, "last_long_ms") - Ms(load, "start_ms");
  s.Step.Checksum = Ms(acks[0], "answer_ms") - Ms(load, "last_long_ms");
  if (acks.size() > 1) s.Step.Eeprom = Ms(acks.back(), "answer_ms") - Ms(acks[0], "answer_ms");
  if (!c.Fast) {
    if (c.Mode != 2 && !kit::Flag(load, "launched")) return "the chip did not launch the image";
    return "";
  }
  // Fast: stage 2 ran and started the image with hub RAM exactly as the
  // boot ROM would have left it after loading it.
  if (!kit::Flag(load, "launched")) return "the chip did not launch stage 2";
  if (Ms(load, "program_started_ms") < 0) return "stage 2 did not start the image";
  if (kit::Text(load, "ram_at_start") != chipmodel::RamHash(chipmodel::LoadedRam(longs)) ||
      Ms(load, "ram_sum_at_start") != 0) {
    return "hub RAM did not hold the image when it started";
  }
  // The exchanges with stage 2: the clock measured at the ROM's rate, ready
  // at the fast rate, then the blocks and the end.
  const std::vector<kit::Json>& exchanges = kit::Items(load, "exchanges");
  if (exchanges.size() < 4) return "the chip's record shows too few exchanges with stage 2";
  const double firstBlock = Ms(exchanges[2], "start_ms");
  const double lastExchange = Ms(exchanges.back(), "start_ms");
  // Stage 2's last answer comes right before it sets the clock register to
  // start the image.
  double end = Ms(load, "program_started_ms");
  for (const kit::Json& event : kit::Items(load, "cog_events")) {
    if (Ms(event, "ms") >= lastExchange && kit::Text(event, "text").starts_with("clock register")) {
      end = Ms(event, "ms");
      break;
    }
  }
  s.Step.Launch = Ms(load, "launch_ms") - Ms(acks[0], "answer_ms");
  s.Step.Switch = firstBlock - Ms(load, "launch_ms");
  s.Step.Data = end - firstBlock;
  s.SpanMs = end - Ms(detect, "start_ms");
  return "";
} catch (const std::exception& e) {
  return e.what();
}

// The rate on the "Fast rate : " line, 0 when there is none.
int FastRateOf(const std::string& output) {
  const std::string head = "\nFast rate : ";
  const size_t at = output.find(head);
  return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + head.size());
}

struct Board {
  std::string Link, Record, OutPath, ErrPath;
  pid_t Chip = -1;
};

// Checks a finished run's output and record.
void CheckRun(const Options& o, const Case& c, const std::vector<uint32_t>& longs, const std::string& image,
              const Board& b, const std::string& output, const std::string& lineEnd, Sample& s) {
  if (s.Ok) {
    const std::string problem = kit::CompareOutput(output, ExpectedOutput(c, image, b.Link, longs), lineEnd);
    if (!problem.empty()) {
      s.Ok = false;
      s.Problem = "the output is not what it should be: " + problem.substr(0, 600);
    }
  }
  if (s.Ok) {
    const std::string problem = CheckRecord(b.Record, c, longs, o.AckDelayMs, s);
    if (!problem.empty()) {
      s.Ok = false;
      s.Problem = problem;
    }
  }
  if (c.Fast) s.FastRate = FastRateOf(output);
}

std::map<uint32_t, std::vector<uint32_t>> g_images;

std::string ImagePath(const Options& o, uint32_t longs) { return o.WorkDir + "/image-" + std::to_string(longs) + ".bin"; }

const std::vector<uint32_t>& Image(const Options& o, uint32_t longs) {
  auto it = g_images.find(longs);
  if (it == g_images.end()) it = g_images.emplace(longs, kit::MakeImage(ImagePath(o, longs), longs, {}, o.Chipsim)).first;
  return it->second;
}

std::vector<std::string> ChipfeedArgs(const Options& o, const Case& c, const std::string& port) {
  std::vector<std::string> args{o.Chipfeed, "-d", port, "-p" + std::to_string(c.Mode), "-b", std::to_string(c.Rate)};
  if (c.Fast) args.push_back("-f");
  args.push_back(ImagePath(o, c.Longs));
  return args;
}

Board MakeBoard(const Options& o, const std::string& tag) {
  return Board{o.WorkDir + "/port-" + tag, o.WorkDir + "/record-" + tag + ".json", o.WorkDir + "/out-" + tag + ".txt",
               o.WorkDir + "/err-" + tag + ".txt"};
}

void CleanBoard(const Options& o, const Board& b, bool ok) {
  if (!ok || o.Keep) return;
  unlink(b.Record.c_str());
  unlink(b.OutPath.c_str());
  unlink(b.ErrPath.c_str());
}

int g_serial = 0;

Sample RunOnce(const Options& o, const Case& c) {
  const std::vector<uint32_t>& longs = Image(o, c.Longs);
  const Board b = MakeBoard(o, std::to_string(++g_serial));
  const pid_t chip = StartChip(o, c, b.Link, b.Record);
  const std::vector<std::string> args = ChipfeedArgs(o, c, b.Link);

  Sample s;
  std::string output;
  std::string lineEnd = "\n";
  if (c.Output == "file") {
    const int fd = open(b.OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create " + b.OutPath);
    std::vector<Child> children{Launch(args, fd, b.ErrPath, &s)};
    close(fd);
    ReapAll(children);
    output = ReadFile(b.OutPath);
  } else {
    PtyReader reader;
    const kit::Pty terminal = kit::OpenPty();
    reader.Master = terminal.Master;
    const int slave = open(terminal.Slave.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave < 0) Die("cannot open the pty's slave");
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &size);
    reader.Start();
    std::vector<Child> children{Launch(args, slave, b.ErrPath, &s)};
    ReapAll(children);
    close(slave);
    reader.Thread.join();
    close(reader.Master);
    output = reader.Text;
    lineEnd = "\r\n";  // the terminal's output processing
    const Clock::time_point last{std::chrono::nanoseconds(reader.LastNs.load())};
    s.LeadMs = std::chrono::duration<double, std::milli>(children[0].End - last).count();
  }
  StopChip(chip);
  CheckRun(o, c, longs, ImagePath(o, c.Longs), b, output, lineEnd, s);
  // Every line must be on the terminal before chipfeed waits on the chip:
  // the last one comes before a wait of at least 25 ms. Lines held back
  // until the end would arrive as chipfeed exits.
  if (s.Ok && c.Output == "pty" && s.LeadMs < MinLeadMs) {
    s.Ok = false;
    s.Problem = Format("the last line reached the terminal only %.1f ms before chipfeed ended", s.LeadMs);
  }
  CleanBoard(o, b, s.Ok);
  return s;
}

// N boards at once, each with a chip of its own.
std::vector<Sample> RunBoards(const Options& o, const Case& c, int n) {
  const std::vector<uint32_t>& longs = Image(o, c.Longs);
  const int first = g_serial + 1;
  g_serial += n;
  std::vector<Board> boards;
  for (int i = 0; i < n; ++i) {
    boards.push_back(MakeBoard(o, std::to_string(first + i)));
    boards.back().Chip = StartChip(o, c, boards.back().Link, boards.back().Record);
  }
  std::vector<Sample> samples(static_cast<size_t>(n));
  std::vector<Child> children;
  for (int i = 0; i < n; ++i) {
    const Board& b = boards[static_cast<size_t>(i)];
    const int fd = open(b.OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create " + b.OutPath);
    children.push_back(Launch(ChipfeedArgs(o, c, b.Link), fd, b.ErrPath, &samples[static_cast<size_t>(i)]));
    close(fd);
  }
  ReapAll(children);
  for (size_t i = 0; i < boards.size(); ++i) {
    samples[i].ChipCpuMs = ProcessCpuMs(boards[i].Chip);
    StopChip(boards[i].Chip);
  }
  for (int i = 0; i < n; ++i) {
    const Board& b = boards[static_cast<size_t>(i)];
    Sample& s = samples[static_cast<size_t>(i)];
    CheckRun(o, c, longs, ImagePath(o, c.Longs), b, ReadFile(b.OutPath), "\n", s);
    CleanBoard(o, b, s.Ok);
  }
  return samples;
}

// ---- Tables ----------------------------------------------------------------------------

struct Table {
  std::string Title;
  std::vector<std::string> Heads;
  std::vector<int> Widths;
  size_t Labels = 1;  // the leading columns that name the case, left-aligned in Markdown
  std::vector<std::vector<std::string>> Rows;
  std::vector<std::string> Notes;
};

FILE* g_progress = stdout;  // the plain tables, row by row as the runs end

void PrintHead(const Table& t) {
  std::fprintf(g_progress, "\n%s\n", t.Title.c_str());
  std::string line;
  for (size_t i = 0; i < t.Heads.size(); ++i) line += Format("%*s ", t.Widths[i], t.Heads[i].c_str());
  std::fprintf(g_progress, "%s\n", line.c_str());
  std::fflush(g_progress);
}

void AddRow(Table& t, const std::vector<std::string>& cells) {
  t.Rows.push_back(cells);
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) line += Format("%*s ", t.Widths[i], cells[i].c_str());
  std::fprintf(g_progress, "%s\n", line.c_str());
  std::fflush(g_progress);
}

void Note(FILE* to, const std::string& text) { std::fprintf(to, "%s\n", text.c_str()); }

void PrintMarkdown(const Table& t) {
  std::printf("\n%s\n\n|", t.Title.c_str());
  for (const std::string& head : t.Heads) std::printf(" %s |", head.c_str());
  std::printf("\n|");
  for (size_t i = 0; i < t.Heads.size(); ++i) std::printf("%s|", i < t.Labels ? ":---" : "---:");
  std::printf("\n");
  for (const auto& row : t.Rows) {
    std::printf("|");
    for (const std::string& cell : row) std::printf(" %s |", cell.c_str());
    std::printf("\n");
  }
  if (!t.Notes.empty()) std::printf("\n");
  for (const std::string& n : t.Notes) std::printf("%s\n", n.c_str());
}

std::string Thousands(long value) {
  std::string digits = std::to_string(value);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) digits.insert(static_cast<size_t>(at), ",");
  return digits;
}

std::string StepCell(double ms) { return ms < 0 ? "-" : Format("%.0f", ms); }

double MedianOf(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The sample of median wall time (its steps stand for the case).
const Sample& MedianSample(const std::vector<Sample>& samples) {
  std::vector<const Sample*> sorted;
  for (const Sample& s : samples) sorted.push_back(&s);
  std::sort(sorted.begin(), sorted.end(), [](const Sample* a, const Sample* b) { return a->WallMs < b->WallMs; });
  return *sorted[sorted.size() / 2];
}

struct Summary {
  bool Ran = false;
  double WallMs = 0, FloorMs = 0, Cpu = 0, LagMs = 0;
  long PeakKiB = 0;
  Sample Median;
};

// The targets' figures, as the runs give them.
struct Figures {
  std::map<std::pair<uint32_t, int>, Summary> Mode1;  // (longs, rate), first output, 12 MHz
  double WorstCpu = -1;
  std::string WorstCpuCase;
  long PeakKiB = -1;
  std::string PeakCase;
  double BoardsWorst = -1;  // TargetBoards boards
  std::map<double, double> FastWallMs;  // by MHz
  bool Failed = false;
};

void NotePeak(Figures& f, long kib, const std::string& name) {
  if (kib > f.PeakKiB) {
    f.PeakKiB = kib;
    f.PeakCase = name;
  }
}

// Runs a case `repeat` times; failures are told at once and leave the
// work folder in place.
std::vector<Sample> RunCase(Options& o, const Case& c, int repeat, const std::string& name, Figures& f) {
  std::vector<Sample> good;
  for (int r = 0; r < repeat; ++r) {
    Sample s = RunOnce(o, c);
    if (!s.Ok) {
      f.Failed = true;
      o.Keep = true;
      std::fprintf(g_progress, "%s: FAILED: %s (kept in %s)\n", name.c_str(), s.Problem.c_str(), o.WorkDir.c_str());
      continue;
    }
    good.push_back(s);
  }
  return good;
}

Summary Summarize(const std::vector<Sample>& samples, double floorMs, Figures& f, const std::string& name) {
  Summary sum;
  if (samples.empty()) return sum;
  sum.Ran = true;
  std::vector<double> walls, cpus;
  for (const Sample& s : samples) {
    walls.push_back(s.WallMs);
    cpus.push_back(s.CpuMs / s.WallMs);
    sum.PeakKiB = std::max(sum.PeakKiB, s.PeakKiB);
    sum.LagMs = std::max(sum.LagMs, s.LagMs);
  }
  sum.WallMs = MedianOf(walls);
  sum.Cpu = MedianOf(cpus);
  sum.FloorMs = floorMs;
  sum.Median = MedianSample(samples);
  NotePeak(f, sum.PeakKiB, name);
  return sum;
}

void TableOne(Options& o, Figures& f, Table& t) {
  t.Title = Format("Table 1: one board, chipsim %s at %g MHz; median of %d run%s in mode 1, %d in modes 2 and 3",
                   o.Paced ? "paced" : "unpaced", DefaultMhz, o.Repeat, o.Repeat == 1 ? "" : "s", o.RepeatEeprom);
  t.Heads = {"Longs", "Rate", "Mode", "Output", "Wall s", "Floor s", "Wall ÷ floor", "Over ms", "Start+exit ms",
             "CPU ÷ wall", "Peak RSS KiB", "chipsim lag ms"};
  t.Widths = {6, 7, 4, 6, 7, 7, 12, 7, 13, 10, 12, 14};
  t.Labels = 4;
  PrintHead(t);
  for (uint32_t longs : o.Longs) {
    for (int mode : o.Modes) {
      for (int rate : o.Rates) {
        for (const std::string& output : o.Outputs) {
          Case c;
          c.Longs = longs;
          c.Rate = rate;
          c.Mode = mode;
          c.Output = output;
          c.Paced = o.Paced;
          const std::string name = Format("%s longs, mode %d, %d baud, %s", Thousands(longs).c_str(), mode, rate,
                                          output.c_str());
          const int repeat = mode == 1 ? o.Repeat : o.RepeatEeprom;
          const std::vector<Sample> samples = RunCase(o, c, repeat, name, f);
          const std::vector<std::string> head{Thousands(longs), std::to_string(rate), std::to_string(mode), output};
          if (samples.empty()) {
            std::vector<std::string> row = head;
            row.insert(row.end(), {"failed", "", "", "", "", "", "", ""});
            AddRow(t, row);
            continue;
          }
          const Summary sum = Summarize(samples, FloorMs(c, o.AckDelayMs), f, name);
          std::vector<std::string> row = head;
          row.insert(row.end(), {Format("%.3f", sum.WallMs / 1000), Format("%.3f", sum.FloorMs / 1000),
                                 Format("%.4f", sum.WallMs / sum.FloorMs), Format("%.1f", sum.WallMs - sum.FloorMs),
                                 Format("%.1f", sum.Median.WallMs - sum.Median.SpanMs), Format("%.2f%%", 100 * sum.Cpu), Thousands(sum.PeakKiB), Format("%.2f", sum.LagMs)});
          AddRow(t, row);
          if (o.Paced && sum.Cpu > f.WorstCpu) {
            f.WorstCpu = sum.Cpu;
            f.WorstCpuCase = name;
          }
          if (mode == 1 && output == o.Outputs.front()) f.Mode1[{longs, rate}] = sum;
        }
      }
    }
  }
  t.Notes = {
      "Wall: chipfeed from fork to exit, detection included. Floor: 3 resets of 115 ms, both handshakes (510 bytes "
      "each), 11 bytes a long, and the acknowledgements: the chip's own RAM checksum (and EEPROM programming and "
      "verify in modes 2 and 3) answered on the second echo byte (every 25 ms) that finds it ready; a byte is "
      "10 bits at the rate. (Over the EEPROM's seconds a real host's echo bytes drift off the 25 ms grid, so "
      "modes 2 and 3 can land a few ms under the floor.) Start+exit: wall less the record's span from the first reset to the last answer "
      "(chipfeed's start-up, its listing of the image, and its exit). CPU: user + system of chipfeed. Peak RSS: chipfeed's VmHWM at exit. chipsim lag: the "
      "simulated chip's worst lateness against the line (lag_ms_max of its record)."};
}

void TableTwo(Options& o, Figures& f, Table& t) {
  t.Title = Format("Table 2: boards at once, each with its own chipsim (%s, %d baud), %s longs in mode 1; "
                   "%d round%s each",
                   o.Paced ? "paced" : "unpaced", o.BoardRate, Thousands(o.BoardLongs).c_str(), o.RepeatBoards,
                   o.RepeatBoards == 1 ? "" : "s");
  t.Heads = {"Boards", "Floor s", "Worst wall ÷ floor", "Mean wall ÷ floor", "Worst span ÷ floor",
             "Mean start+exit ms", "Worst CPU ÷ wall", "chipsims' CPU ÷ 2 cores", "Peak RSS KiB",
             "chipsim worst lag ms"};
  t.Widths = {6, 7, 18, 17, 18, 18, 16, 23, 12, 20};
  PrintHead(t);
  Case c;
  c.Longs = o.BoardLongs;
  c.Rate = o.BoardRate;
  c.Paced = o.Paced;
  const double floor = FloorMs(c, o.AckDelayMs);
  for (int n : o.Boards) {
    const std::string name = Format("%d boards", n);
    std::vector<Sample> good;
    std::vector<std::string> problems;
    for (int r = 0; r < o.RepeatBoards; ++r) {
      for (Sample& s : RunBoards(o, c, n)) {
        if (s.Ok) good.push_back(s);
        else problems.push_back(s.Problem);
      }
    }
    if (!problems.empty()) {
      f.Failed = true;
      o.Keep = true;
      for (const std::string& p : problems)
        std::fprintf(g_progress, "%s: FAILED: %s (kept in %s)\n", name.c_str(), p.c_str(), o.WorkDir.c_str());
    }
    if (good.empty()) {
      AddRow(t, {std::to_string(n), Format("%.3f", floor / 1000), "failed", "", "", "", "", "", "", ""});
      continue;
    }
    double worst = 0, mean = 0, worstSpan = 0, outside = 0, worstCpu = 0, chipCpu = 0, longest = 0, lag = 0;
    long peak = 0;
    const double share = 1.0 / static_cast<double>(good.size());
    for (const Sample& s : good) {
      worst = std::max(worst, s.WallMs / floor);
      mean += s.WallMs / floor * share;
      worstSpan = std::max(worstSpan, s.SpanMs / floor);
      outside += (s.WallMs - s.SpanMs) * share;
      worstCpu = std::max(worstCpu, s.CpuMs / s.WallMs);
      chipCpu += s.ChipCpuMs;
      longest = std::max(longest, s.WallMs);
      lag = std::max(lag, s.LagMs);
      peak = std::max(peak, s.PeakKiB);
    }
    // The simulated chips' own load: their CPU time over the rounds
    // against the two cores for the longest run of each round.
    chipCpu /= 2 * longest * o.RepeatBoards;
    NotePeak(f, peak, name);
    // A board that failed has no ratio; it counts as missing the target.
    if (n == TargetBoards) f.BoardsWorst = problems.empty() ? worst : 1e9;
    AddRow(t, {std::to_string(n), Format("%.3f", floor / 1000), Format("%.4f", worst), Format("%.4f", mean),
               Format("%.4f", worstSpan), Format("%.0f", outside), Format("%.2f%%", 100 * worstCpu),
               Format("%.0f%%", 100 * chipCpu), Thousands(peak), Format("%.2f", lag)});
  }
  t.Notes = {"Each board's wall against the floor of one board alone; all chipfeeds start together. Span: the "
             "record's first reset to the last answer at the host, so span ÷ floor is how well the line was used and "
             "start+exit is the rest (chipfeed's start-up, its listing, its exit). chipsims' CPU: what the simulated "
             "chips themselves took of the machine's two cores while chipfeed ran (they are not there on a real "
             "line)."};
}

void TableThree(Options& o, Figures& f, Table& t) {
  t.Title = Format("Table 3: %s longs into RAM, chipsim %s; median of %d run%s; steps in ms as the chip's record "
                   "times them",
                   Thousands(o.FastLongs).c_str(), o.Paced ? "paced" : "unpaced", o.Repeat, o.Repeat == 1 ? "" : "s");
  t.Heads = {"Load", "RC MHz", "Wall s", "Detection", "ROM load", "ROM checksum", "Launch", "Rate switch",
             "Data", "Other", "CPU ÷ wall", "chipsim lag ms"};
  t.Widths = {26, 6, 7, 9, 8, 12, 6, 11, 6, 6, 10, 14};
  t.Labels = 2;
  PrintHead(t);
  auto row = [&](const std::string& load, double mhz, const Summary& sum) {
    const Steps& st = sum.Median.Step;
    double other = sum.Median.WallMs;
    for (double step : {st.Detect, st.RomLoad, st.Checksum, st.Eeprom, st.Launch, st.Switch, st.Data})
      if (step > 0) other -= step;
    AddRow(t, {load, Format("%g", mhz), Format("%.3f", sum.WallMs / 1000), StepCell(st.Detect), StepCell(st.RomLoad),
               StepCell(st.Checksum), StepCell(st.Launch), StepCell(st.Switch), StepCell(st.Data), StepCell(other),
               Format("%.2f%%", 100 * sum.Cpu), Format("%.2f", sum.LagMs)});
  };
  for (double mhz : o.FastMhz) {
    Case c;
    c.Longs = o.FastLongs;
    c.Rate = o.FastRate;
    c.Fast = true;
    c.Mhz = mhz;
    c.Paced = o.Paced;
    const std::string name = Format("-f -b %d at %g MHz", o.FastRate, mhz);
    const std::vector<Sample> samples = RunCase(o, c, o.Repeat, name, f);
    if (samples.empty()) {
      AddRow(t, {"-f -b " + std::to_string(o.FastRate), Format("%g", mhz), "failed", "", "", "", "", "", "", "", "", ""});
      continue;
    }
    const Summary sum = Summarize(samples, 0, f, name);
    f.FastWallMs[mhz] = sum.WallMs;
    row(Format("-f -b %d (fast %d)", o.FastRate, sum.Median.FastRate), mhz, sum);
  }
  // The same image through the boot ROM alone: from table 1 where it ran there.
  for (int rate : {115200, 230400}) {
    auto it = f.Mode1.find({o.FastLongs, rate});
    Summary sum;
    if (it != f.Mode1.end() && o.Outputs.front() == "file") {
      sum = it->second;
    } else {
      Case c;
      c.Longs = o.FastLongs;
      c.Rate = rate;
      c.Paced = o.Paced;
      const std::string name = Format("ROM load at %d", rate);
      sum = Summarize(RunCase(o, c, o.Repeat, name, f), FloorMs(c, o.AckDelayMs), f, name);
      if (!sum.Ran) {
        AddRow(t, {Format("-b %d, no -f", rate), Format("%g", DefaultMhz), "failed", "", "", "", "", "", "", "", "", ""});
        continue;
      }
    }
    row(Format("-b %d, no -f", rate), DefaultMhz, sum);
  }
  t.Notes = {"Detection: the first reset to the download's reset. ROM load: the download's reset, handshake, "
             "command, count and longs (stage 2's 287 longs with -f). ROM checksum: the last long to the ROM's answer. "
             "Launch: the ROM's answer to stage 2 running (400,000 chip clocks). Rate switch: stage 2 measures the "
             "chip's clock, the host switches to the fast rate and stage 2 answers ready. Data: the first block "
             "to stage 2's last answer. Other: wall less the steps (start-up, the listing, the last reply, exit)."};
}

struct Target {
  std::string Name;
  std::string Figure;
  int State = -1;  // -1: not run; 0: missed; 1: met
};

std::vector<Target> Targets(const Options& o, const Figures& f) {
  std::vector<Target> targets;
  auto add = [&](const std::string& name, bool ran, bool met, const std::string& figure) {
    targets.push_back(Target{name, ran ? figure : "not run", ran ? (met ? 1 : 0) : -1});
  };
  const auto fast = f.Mode1.find({8192, 230400});
  const auto slow = f.Mode1.find({8192, 115200});
  const bool paced = o.Paced;
  const bool haveFast = paced && fast != f.Mode1.end();
  const bool haveBoth = haveFast && slow != f.Mode1.end();
  const Summary none;
  const Summary& at230 = haveFast ? fast->second : none;
  const Summary& at115 = haveBoth ? slow->second : none;
  const double ratio = haveFast ? at230.WallMs / at230.FloorMs : 0;
  add("8,192 longs, mode 1, 230400: wall at most 1.02 x floor", haveFast, ratio <= WallTarget,
      Format("%.4f x floor (%.3f s, floor %.3f s)", ratio, at230.WallMs / 1000, at230.FloorMs / 1000));
  const double speedUp = haveBoth ? at115.WallMs / at230.WallMs : 0;
  add("8,192 longs, mode 1: 230400 at least 1.88 x faster than 115200", haveBoth, speedUp >= SpeedUpTarget,
      Format("%.3f x (%.3f s against %.3f s)", speedUp, at115.WallMs / 1000, at230.WallMs / 1000));
  add("CPU at most 5% of wall, every size, rate and mode", paced && f.WorstCpu >= 0, f.WorstCpu <= CpuTarget,
      Format("at most %.2f%% (%s)", 100 * f.WorstCpu, f.WorstCpuCase.c_str()));
  add("32 boards x 2,048 longs at once: each within 1.02 x its floor", paced && f.BoardsWorst >= 0,
      f.BoardsWorst <= WallTarget,
      f.BoardsWorst > 1e8 ? std::string("a board failed") : Format("worst %.4f x floor", f.BoardsWorst));
  add("peak RSS at most 4 MiB", f.PeakKiB >= 0, f.PeakKiB <= PeakTargetKiB,
      Format("at most %s KiB (%s)", Thousands(f.PeakKiB).c_str(), f.PeakCase.c_str()));
  const bool fastRuns = paced && o.FastLongs == 8192 && o.FastRate == 230400;
  for (auto [mhz, limit] : {std::pair<double, double>{8, FastTargetSlowS}, {20, FastTargetFastS}}) {
    const auto it = f.FastWallMs.find(mhz);
    const bool ran = fastRuns && it != f.FastWallMs.end();
    add(Format("-f -b 230400, 8,192 longs at %g MHz: at most %.1f s, detection included", mhz, limit), ran,
        ran && it->second / 1000 <= limit, Format("%.3f s", ran ? it->second / 1000 : 0));
  }
  return targets;
}

const char* Verdict(int state) { return state == 1 ? "met" : state == 0 ? "MISSED" : "not run"; }

void Usage() {
  std::puts(
      "usage: chipbench --chipfeed PATH --chipsim PATH [options]\n"
      "  --tables LIST       which tables to run (default 1,2,3)\n"
      "  --repeat N          runs of each case in mode 1 and of table 3; the median is shown\n"
      "                      (default 3)\n"
      "  --repeat-eeprom N   runs of each case in modes 2 and 3 (default 1)\n"
      "  --repeat-boards N   rounds of each board count (default 1)\n"
      "  --longs LIST        table 1: image sizes in longs (default 16,2048,8192)\n"
      "  --rates LIST        table 1: line rates (default 115200,230400)\n"
      "  --modes LIST        table 1: modes (default 1,2,3)\n"
      "  --outputs LIST      table 1: file, pty (default file)\n"
      "  --boards LIST       table 2: board counts (default 8,16,32)\n"
      "  --board-longs N     table 2: image size (default 2048)\n"
      "  --fast-mhz LIST     table 3: chip clocks for -f (default 8,12,20)\n"
      "  --fast-longs N      table 3: image size (default 8192)\n"
      "  --pace on|off       chipsim carries the bytes at the line rate (default on)\n"
      "  --ack-delay MS      chipsim answers each acknowledgement MS ms after its wait\n"
      "                      begins instead of after its own time (for short smoke runs)\n"
      "  --check             exit 1 when a target is missed\n"
      "  --markdown          print the tables as Markdown at the end (the rows go to\n"
      "                      standard error as they are measured)\n"
      "  --work DIR          working folder (default: a new folder under /tmp)\n"
      "  --keep              keep the outputs and the chip's records");
}

std::vector<int> IntList(const std::string& option, const std::string& text, int low, int high) {
  std::vector<int> values;
  for (const std::string& item : Split(text)) {
    char* end = nullptr;
    const long v = std::strtol(item.c_str(), &end, 10);
    if (item.empty() || *end != '\0' || v < low || v > high) Die(Format("%s: %d to %d each", option.c_str(), low, high));
    values.push_back(static_cast<int>(v));
  }
  return values;
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(arg + " needs a value");
      return argv[++i];
    };
    auto count = [&](int low, int high) { return IntList(arg, value(), low, high).front(); };
    if (arg == "--chipfeed") {
      o.Chipfeed = value();
    } else if (arg == "--chipsim") {
      o.Chipsim = value();
    } else if (arg == "--work") {
      o.WorkDir = value();
    } else if (arg == "--keep") {
      o.Keep = true;
    } else if (arg == "--check") {
      o.CheckTargets = true;
    } else if (arg == "--markdown") {
      o.Markdown = true;
    } else if (arg == "--tables") {
      o.Tables = IntList(arg, value(), 1, 3);
    } else if (arg == "--repeat") {
      o.Repeat = count(1, 100);
    } else if (arg == "--repeat-eeprom") {
      o.RepeatEeprom = count(1, 100);
    } else if (arg == "--repeat-boards") {
      o.RepeatBoards = count(1, 100);
    } else if (arg == "--longs") {
      o.Longs.clear();
      for (int n : IntList(arg, value(), 7, 8192)) o.Longs.push_back(static_cast<uint32_t>(n));
    } else if (arg == "--rates") {
      o.Rates = IntList(arg, value(), 300, 4000000);
    } else if (arg == "--modes") {
      o.Modes = IntList(arg, value(), 1, 3);
    } else if (arg == "--outputs") {
      o.Outputs = Split(value());
      for (const std::string& item : o.Outputs)
        if (item != "file" && item != "pty") Die("--outputs: file, pty");
      if (o.Outputs.empty()) Die("--outputs: file, pty");
    } else if (arg == "--boards") {
      o.Boards = IntList(arg, value(), 1, 64);
    } else if (arg == "--board-longs") {
      o.BoardLongs = static_cast<uint32_t>(count(7, 8192));
    } else if (arg == "--fast-mhz") {
      o.FastMhz.clear();
      for (int m : IntList(arg, value(), 8, 20)) o.FastMhz.push_back(m);
    } else if (arg == "--fast-longs") {
      o.FastLongs = static_cast<uint32_t>(count(7, 8192));
    } else if (arg == "--pace") {
      const std::string v = value();
      if (v != "on" && v != "off") Die("--pace: on or off");
      o.Paced = v == "on";
    } else if (arg == "--ack-delay") {
      o.AckDelayMs = count(0, 10000);
    } else if (arg == "--help" || arg == "-h") {
      Usage();
      std::exit(0);
    } else {
      Die("unknown option " + arg + " (see --help)");
    }
  }
  if (o.Chipfeed.empty() || o.Chipsim.empty()) Die("--chipfeed and --chipsim are required");
  return o;
}

bool Wants(const Options& o, int table) { return std::find(o.Tables.begin(), o.Tables.end(), table) != o.Tables.end(); }

}  // namespace

static int Bench(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  if (o.Markdown) g_progress = stderr;
  bool madeWork = false;
  if (o.WorkDir.empty()) {
    o.WorkDir = kit::MakeTempDir("chipbench");
    madeWork = true;
  }

  const std::string load = ReadFile("/proc/loadavg");
  std::fprintf(g_progress, "load average before the runs: %s", load.empty() ? "unknown\n" : load.c_str());
  std::fflush(g_progress);

  Figures f;
  std::vector<Table> tables;
  if (Wants(o, 1)) {
    tables.emplace_back();
    TableOne(o, f, tables.back());
  }
  if (Wants(o, 2)) {
    tables.emplace_back();
    TableTwo(o, f, tables.back());
  }
  if (Wants(o, 3)) {
    tables.emplace_back();
    TableThree(o, f, tables.back());
  }
  const std::string after = ReadFile("/proc/loadavg");
  std::fprintf(g_progress, "\nload average after the runs: %s", after.empty() ? "unknown\n" : after.c_str());

  const std::vector<Target> targets = Targets(o, f);
  bool missed = false;
  for (const Target& t : targets) missed = missed || t.State == 0;
  if (o.Markdown) {
    for (const Table& t : tables) PrintMarkdown(t);
    std::printf("\nTargets\n\n| Target | Figure | |\n|:---|:---|:---|\n");
    for (const Target& t : targets) std::printf("| %s | %s | %s |\n", t.Name.c_str(), t.Figure.c_str(), Verdict(t.State));
  } else {
    for (const Table& t : tables)
      for (const std::string& n : t.Notes) Note(stdout, "\n" + t.Title.substr(0, t.Title.find(':')) + ": " + n);
    std::printf("\ntargets:\n");
    for (const Target& t : targets) std::printf("  %-7s %s: %s\n", Verdict(t.State), t.Name.c_str(), t.Figure.c_str());
  }
  if (f.Failed) std::fprintf(stderr, "chipbench: some runs FAILED; their files are in %s\n", o.WorkDir.c_str());

  if (madeWork && !o.Keep) {
    for (const auto& [longs, image] : g_images) unlink(ImagePath(o, longs).c_str());
    unlink((o.WorkDir + "/chipsim.log").c_str());
    rmdir(o.WorkDir.c_str());
  }
  if (f.Failed) return 1;
  return o.CheckTargets && missed ? 1 : 0;
}

int main(int argc, char** argv) {
  // The kit reports what it cannot do (start a program, read a record) by
  // throwing; here that ends the benchmark as any other setup failure does.
  try {
    return Bench(argc, argv);
  } catch (const std::exception& e) {
    Die(e.what());
  }
}
