// chipbench: how close chipfeed comes to the serial line's physical floor.
//
// For each image size, mode and output (a file, or a pseudo-terminal that a
// reader thread drains), chipbench starts a fresh chipsim (line-rate paced or
// not), runs chipfeed against it, and measures chipfeed alone:
//   - wall time, from just before the fork to the reaping of the process;
//   - CPU time, user + system, from wait4();
//   - peak resident memory, VmHWM of chipfeed's own address space, read at
//     the exit stop (ptrace, PTRACE_O_TRACEEXIT): ru_maxrss would also count
//     the forked copy of chipbench before exec;
//   - write system calls (serial and output together, /proc/PID/io).
// Each run is checked: exit status 0, every line of output present, on a
// terminal the last line shown before chipfeed's final wait, and the chip's
// record showing the whole image received and every acknowledgement answered.
// A run that fails its check makes chipbench exit 1.
//
// The floor of a run is what the line and the mandated waits cost, with
// B = 86.8 us per byte (10 bits at 115200 baud):
//   - three resets of 25 + 90 ms;
//   - each handshake: the host's 509 bytes, then the chip's last reply byte,
//     which can only follow the host's last 0xF9: 510 B, twice;
//   - the download: command, count and longs, 11 B each, then the first
//     echo byte and its answer, 2 B;
//   - 25 ms for each acknowledgement: after each echo byte the host pauses
//     25 ms before it looks (one acknowledgement in mode 1, three in modes 2
//     and 3). The chip's answer itself costs 2 B, inside that pause.
// The detection contact's command long (11 B) leaves during the second
// reset's wait and costs nothing extra. chipfeed writes ahead of the line,
// so its first 25 ms pause may overlap the end of the transfer: a run can end
// up to 25 ms under this floor. Without pacing the floor is the mandated
// waits alone, and wall - floor is chipfeed's own overhead.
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
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"

using kit::ReadFile;

namespace {

constexpr double ByteMs = 10.0 * 1000.0 / 115200.0;
constexpr double ResetMs = 25.0 + 90.0;
constexpr double AckPauseMs = 25.0;
constexpr int HandshakeBytes = 509 + 1;
// The last line precedes a wait of at least 25 ms; the margin is for a
// reader thread that is scheduled late on a busy machine.
constexpr double MinLeadMs = 10.0;

struct Options {
  std::string Chipfeed;
  std::string Chipsim;
  std::string WorkDir;
  bool Keep = false;
  int Repeat = 3;
  std::vector<uint32_t> Longs{16, 2048, 8192};
  std::vector<int> Modes{1, 3};
  std::vector<std::string> Outputs{"file", "pty"};
  std::vector<bool> Paces{true, false};
  bool CheckTargets = false;
};

struct Sample {
  bool Ok = false;
  std::string Problem;
  double WallMs = 0;
  double CpuMs = 0;
  long PeakKiB = -1;     // VmHWM at exit
  long MaxRssKiB = 0;    // ru_maxrss
  long Writes = -1;      // write system calls, all descriptors
  uint64_t Lines = 0;
  uint64_t Bytes = 0;
  double LeadMs = -1;    // pty: the last output arrived this long before chipfeed ended
  std::chrono::steady_clock::time_point End;
};

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "chipbench: %s\n", message.c_str());
  std::exit(2);
}

int Acks(int mode) { return mode > 1 ? 3 : 1; }

double WaitsMs(int mode) { return 3 * ResetMs + AckPauseMs * Acks(mode); }

double WireBytes(uint32_t longs) {
  return 2.0 * HandshakeBytes + 11.0 * (static_cast<double>(longs) + 2) + 2;
}

double FloorMs(uint32_t longs, int mode, bool paced) {
  return WaitsMs(mode) + (paced ? WireBytes(longs) * ByteMs : 0.0);
}

// Lines a successful run prints: the first line, two start lines, two file
// lines, the listing, three lines of the detection (two resets, version),
// the download's reset, "Loading RAM", "Buffer length : ", one line per
// long and one caption per acknowledgement.
uint64_t ExpectedLines(uint32_t longs, int mode) {
  return 1 + 2 + 2 + longs + 3 + 1 + 1 + 1 + longs + static_cast<uint64_t>(Acks(mode));
}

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

// A fresh simulated chip, serving on the symbolic link `link` once ready.
pid_t StartChip(const Options& o, bool paced, const std::string& link, const std::string& record) {
  unlink(link.c_str());
  // Acknowledgements at once: the floor counts the line, not the loader's work.
  std::vector<std::string> options{"--record", record, "--ack-delay", "0"};
  if (paced) options.push_back("--pace");
  return kit::ServeChip(link, options, kit::NullStream(), kit::AppendingTo(o.WorkDir + "/chipsim.log"), o.Chipsim);
}

// Drains a pty master the way a terminal does, counting what it sees.
struct PtyReader {
  int Master = -1;
  std::atomic<uint64_t> Bytes{0};
  std::atomic<uint64_t> Lines{0};
  std::atomic<int64_t> LastNs{0};  // steady clock of the last read with data
  std::thread Thread;

  void Start() {
    Thread = std::thread([this] {
      char buffer[4096];
      for (;;) {
        const ssize_t n = read(Master, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // EIO: every slave descriptor is closed
        Bytes += static_cast<uint64_t>(n);
        Lines += static_cast<uint64_t>(std::count(buffer, buffer + n, '\n'));
        LastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::steady_clock::now().time_since_epoch()).count();
      }
    });
  }
};

// Runs chipfeed with `args`, its standard output on `outFd`, traced only to
// stop it once at its exit, and measures it.
Sample RunChipfeed(const std::vector<std::string>& args, int outFd, const std::string& errPath) {
  Sample s;
  std::vector<char*> argv;
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (errFd < 0 || nullFd < 0) Die("cannot open " + errPath + " or /dev/null");

  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = fork();
  if (pid < 0) Die(std::string("fork: ") + std::strerror(errno));
  if (pid == 0) {
    dup2(nullFd, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(errFd);
  close(nullFd);

  int status = 0;
  rusage usage{};
  for (;;) {
    const pid_t got = wait4(pid, &status, __WALL, &usage);
    if (got < 0) {
      if (errno == EINTR) continue;
      Die(std::string("wait4: ") + std::strerror(errno));
    }
    if (WIFEXITED(status) || WIFSIGNALED(status)) break;
    if (!WIFSTOPPED(status)) continue;
    const int sig = WSTOPSIG(status);
    if (sig == SIGTRAP && (status >> 16) == PTRACE_EVENT_EXIT) {
      const std::string proc = "/proc/" + std::to_string(pid);
      s.PeakKiB = ProcField(ReadFile(proc + "/status"), "VmHWM:");
      s.Writes = ProcField(ReadFile(proc + "/io"), "syscw:");
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else if (sig == SIGTRAP && (status >> 16) == 0) {
      // The stop after execv: from here on only the exit is of interest.
      ptrace(PTRACE_SETOPTIONS, pid, nullptr,
             reinterpret_cast<void*>(static_cast<intptr_t>(PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL)));
      ptrace(PTRACE_CONT, pid, nullptr, nullptr);
    } else {
      ptrace(PTRACE_CONT, pid, nullptr, reinterpret_cast<void*>(static_cast<intptr_t>(sig)));
    }
  }
  const auto end = std::chrono::steady_clock::now();
  s.End = end;
  s.WallMs = std::chrono::duration<double, std::milli>(end - start).count();
  auto ms = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; };
  s.CpuMs = ms(usage.ru_utime) + ms(usage.ru_stime);
  s.MaxRssKiB = usage.ru_maxrss;
  // Where tracing is not allowed there was no exit stop: ru_maxrss, which
  // can only be larger, stands in.
  if (s.PeakKiB < 0) s.PeakKiB = s.MaxRssKiB;
  const int code = kit::StatusOf(status);
  s.Ok = code == 0;
  if (!s.Ok) s.Problem = "chipfeed exited with status " + std::to_string(code);
  return s;
}

// The chip's record must show the download contact with the whole image and
// every acknowledgement answered good.
std::string CheckRecord(const std::string& path, uint32_t longs, int mode) try {
  const kit::Json record = kit::ReadRecord(path);
  const std::vector<kit::Json>& contacts = kit::Contacts(record);
  bool download = false;
  int finished = 0, good = 0, bad = 0;
  for (const kit::Json& contact : contacts) {
    download = download || (kit::Number(contact, "command") == mode && kit::Number(contact, "count") == longs &&
                            kit::LongsOf(contact).size() == longs);
    finished += kit::Text(contact, "state") == "finished";
    for (const kit::Json& ack : kit::Items(contact, "acks")) {
      if (kit::Flag(ack, "fail")) ++bad;
      else if (kit::Flag(ack, "answered")) ++good;
    }
  }
  if (!download) {
    return "the chip's record has no contact with command " + std::to_string(mode) + " and all " +
           std::to_string(longs) + " longs";
  }
  if (finished != 2) return "the chip's record does not show two finished contacts";
  if (good != Acks(mode) || bad != 0) return "the chip's record does not show every acknowledgement answered good";
  return "";
} catch (const std::exception& e) {
  return e.what();
}

Sample RunOnce(const Options& o, uint32_t longs, int mode, const std::string& output, bool paced, int serial) {
  const std::string tag = std::to_string(serial);
  const std::string link = o.WorkDir + "/port";
  const std::string record = o.WorkDir + "/record-" + tag + ".json";
  const std::string image = o.WorkDir + "/image-" + std::to_string(longs) + ".bin";
  const pid_t chip = StartChip(o, paced, link, record);
  const std::vector<std::string> args{o.Chipfeed, "-d", link, "-p" + std::to_string(mode), image};

  Sample s;
  if (output == "file") {
    const std::string outPath = o.WorkDir + "/out-" + tag + ".txt";
    const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) Die("cannot create " + outPath);
    s = RunChipfeed(args, fd, o.WorkDir + "/err-" + tag + ".txt");
    close(fd);
    const std::string text = ReadFile(outPath);
    s.Bytes = text.size();
    s.Lines = static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n'));
    if (!o.Keep) unlink(outPath.c_str());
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
    s = RunChipfeed(args, slave, o.WorkDir + "/err-" + tag + ".txt");
    close(slave);
    reader.Thread.join();
    close(reader.Master);
    s.Bytes = reader.Bytes;
    s.Lines = reader.Lines;
    const std::chrono::steady_clock::time_point last{std::chrono::nanoseconds(reader.LastNs.load())};
    s.LeadMs = std::chrono::duration<double, std::milli>(s.End - last).count();
  }
  kit::Stop(chip, 10);

  if (s.Ok && s.Lines != ExpectedLines(longs, mode)) {
    s.Ok = false;
    s.Problem = "chipfeed printed " + std::to_string(s.Lines) + " lines, not " + std::to_string(ExpectedLines(longs, mode));
  }
  // Every line must be on the terminal before chipfeed waits on the chip:
  // the last one ("Verifying ...") comes before a wait of at least 25 ms.
  // Lines held back until the end would arrive as chipfeed exits.
  if (s.Ok && output == "pty" && s.LeadMs < MinLeadMs) {
    s.Ok = false;
    s.Problem = "the last line reached the terminal only " + std::to_string(s.LeadMs) + " ms before chipfeed ended";
  }
  if (s.Ok) {
    const std::string problem = CheckRecord(record, longs, mode);
    if (!problem.empty()) {
      s.Ok = false;
      s.Problem = problem;
    }
  }
  if (s.Ok && !o.Keep) unlink(record.c_str());
  return s;
}

template <typename T, typename F>
T Median(std::vector<Sample>& samples, F field) {
  std::vector<T> values;
  for (const Sample& s : samples) values.push_back(field(s));
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Usage() {
  std::puts(
      "usage: chipbench --chipfeed PATH --chipsim PATH [options]\n"
      "  --repeat N        runs of each case; the median is shown (default 3)\n"
      "  --longs LIST      image sizes in longs (default 16,2048,8192)\n"
      "  --modes LIST      modes (default 1,3)\n"
      "  --outputs LIST    file, pty (default both)\n"
      "  --pace LIST       on, off (default both)\n"
      "  --check           exit 1 when a target is missed: for 8,192 longs in mode 1 with\n"
      "                    pacing, wall within 2% of the floor; with pacing and 8,192 longs,\n"
      "                    CPU below 5% of wall; in every run, peak RSS below 4 MiB\n"
      "  --work DIR        working folder (default: a new folder under /tmp)\n"
      "  --keep            keep the outputs and the chip's records");
}

Options ParseArgs(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Die(arg + " needs a value");
      return argv[++i];
    };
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
    } else if (arg == "--repeat") {
      o.Repeat = std::atoi(value().c_str());
      if (o.Repeat < 1) Die("--repeat wants a number from 1 up");
    } else if (arg == "--longs") {
      o.Longs.clear();
      for (const std::string& item : Split(value())) {
        const unsigned long n = std::strtoul(item.c_str(), nullptr, 10);
        if (n < 1 || n > 8192) Die("--longs: 1 to 8192 each (what the chip can take)");
        o.Longs.push_back(static_cast<uint32_t>(n));
      }
    } else if (arg == "--modes") {
      o.Modes.clear();
      for (const std::string& item : Split(value())) {
        const int m = std::atoi(item.c_str());
        if (m < 1 || m > 3) Die("--modes: 1, 2 or 3");
        o.Modes.push_back(m);
      }
    } else if (arg == "--outputs") {
      o.Outputs = Split(value());
      for (const std::string& item : o.Outputs)
        if (item != "file" && item != "pty") Die("--outputs: file, pty");
    } else if (arg == "--pace") {
      o.Paces.clear();
      for (const std::string& item : Split(value())) {
        if (item != "on" && item != "off") Die("--pace: on, off");
        o.Paces.push_back(item == "on");
      }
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

}  // namespace

static int Bench(int argc, char** argv) {
  Options o = ParseArgs(argc, argv);
  signal(SIGPIPE, SIG_IGN);
  bool madeWork = false;
  if (o.WorkDir.empty()) {
    o.WorkDir = kit::MakeTempDir("chipbench");
    madeWork = true;
  }
  for (uint32_t longs : o.Longs) {
    kit::MakeImage(o.WorkDir + "/image-" + std::to_string(longs) + ".bin", longs, {}, o.Chipsim);
  }

  const std::string load = ReadFile("/proc/loadavg");
  std::printf("load average before the runs: %s", load.empty() ? "unknown\n" : load.c_str());
  std::printf("chipfeed against chipsim; median of %d run%s per case; floor: %.1f us a byte, 3 resets of 115 ms,\n"
              "25 ms per acknowledgement (1 in mode 1, 3 in mode 3); without pacing the floor is the waits alone\n\n",
              o.Repeat, o.Repeat == 1 ? "" : "s", ByteMs * 1000);
  std::printf("%5s %4s %6s %4s | %8s %8s %6s %8s | %7s %5s | %8s %8s | %6s %6s %7s\n", "longs", "mode", "output",
              "pace", "wall s", "floor s", "ratio", "over ms", "cpu ms", "cpu%", "peak KiB", "maxrss", "writes", "lines",
              "lead ms");
  std::fflush(stdout);

  bool allOk = true;
  bool targetsMet = true;
  std::vector<std::string> misses;
  bool assessed = false;  // the runs the wall-time target is about were made
  std::vector<std::string> notes;  // CPU over 5% of wall outside the targets' cases
  int serial = 0;
  for (bool paced : o.Paces) {
    for (uint32_t longs : o.Longs) {
      for (int mode : o.Modes) {
        for (const std::string& output : o.Outputs) {
          std::vector<Sample> samples;
          for (int r = 0; r < o.Repeat; ++r) {
            Sample s = RunOnce(o, longs, mode, output, paced, ++serial);
            if (!s.Ok) {
              allOk = false;
              std::printf("%5u %4d %6s %4s | FAILED: %s (kept in %s)\n", longs, mode, output.c_str(),
                          paced ? "on" : "off", s.Problem.c_str(), o.WorkDir.c_str());
              o.Keep = true;
              continue;
            }
            samples.push_back(s);
          }
          if (samples.empty()) continue;
          const double wall = Median<double>(samples, [](const Sample& s) { return s.WallMs; });
          const double cpu = Median<double>(samples, [](const Sample& s) { return s.CpuMs; });
          long peak = 0, maxrss = 0;
          for (const Sample& s : samples) {
            peak = std::max(peak, s.PeakKiB);
            maxrss = std::max(maxrss, s.MaxRssKiB);
          }
          const long writes = Median<long>(samples, [](const Sample& s) { return s.Writes; });
          const double floor = FloorMs(longs, mode, paced);
          const double ratio = wall / floor;
          const double cpuShare = 100.0 * cpu / wall;
          const double lead = Median<double>(samples, [](const Sample& s) { return s.LeadMs; });
          char leadText[16] = "-";
          if (output == "pty") std::snprintf(leadText, sizeof leadText, "%.1f", lead);
          std::printf("%5u %4d %6s %4s | %8.3f %8.3f %6.4f %8.1f | %7.1f %5.2f | %8ld %8ld | %6ld %6llu %7s\n", longs,
                      mode, output.c_str(), paced ? "on" : "off", wall / 1000, floor / 1000, ratio, wall - floor, cpu,
                      cpuShare, peak, maxrss, writes, static_cast<unsigned long long>(samples.front().Lines), leadText);
          std::fflush(stdout);
          const std::string name = std::to_string(longs) + " longs, mode " + std::to_string(mode) + ", " + output +
                                   (paced ? ", paced" : ", unpaced");
          if (paced && longs == 8192 && mode == 1) assessed = true;
          if (paced && longs == 8192 && mode == 1 && ratio > 1.02) misses.push_back(name + ": wall over 102% of the floor");
          if (paced && longs == 8192 && cpuShare >= 5.0) misses.push_back(name + ": CPU at 5% of wall or more");
          if (peak >= 4096) misses.push_back(name + ": peak RSS 4 MiB or more");
          if (cpuShare >= 5.0 && !(paced && longs == 8192))
            notes.push_back(name + ": CPU " + std::to_string(static_cast<int>(cpuShare + 0.5)) + "% of wall");
        }
      }
    }
  }
  std::printf("\ncolumns: wall and floor in s; ratio = wall / floor; over = wall - floor (ms); cpu = user + system of\n"
              "chipfeed; peak = VmHWM of chipfeed at exit, maxrss = ru_maxrss (includes the fork before exec);\n"
              "writes = write system calls of chipfeed (serial port and output); lines = output lines seen;\n"
              "lead = how long before chipfeed ended its last line was on the terminal (at least 10 ms, or the run fails)\n");
  if (!notes.empty()) {
    std::printf("\nCPU at 5%% of wall or more (short runs, where the busy-polled handshake weighs most):\n");
    for (const std::string& n : notes) std::printf("  %s\n", n.c_str());
  }
  if (!misses.empty()) {
    targetsMet = false;
    std::printf("\ntargets missed:\n");
    for (const std::string& m : misses) std::printf("  %s\n", m.c_str());
  } else if (o.CheckTargets && assessed) {
    std::printf("\nall targets met\n");
  } else if (o.CheckTargets) {
    std::printf("\nno target missed; the wall-time target (8,192 longs, mode 1, paced) was not run\n");
  }
  if (madeWork && !o.Keep) {
    for (uint32_t longs : o.Longs) unlink((o.WorkDir + "/image-" + std::to_string(longs) + ".bin").c_str());
    for (int i = 1; i <= serial; ++i) unlink((o.WorkDir + "/err-" + std::to_string(i) + ".txt").c_str());
    unlink((o.WorkDir + "/chipsim.log").c_str());
    rmdir(o.WorkDir.c_str());
  }
  if (!allOk) return 1;
  return o.CheckTargets && !targetsMet ? 1 : 0;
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
