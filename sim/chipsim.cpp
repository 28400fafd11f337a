// chipsim: a simulated boot loader on a pseudo-terminal.
//
// It plays the chip's side of the serial conversation (chipmodel) on the
// master side of a pty, and hands the slave side to the host program as its
// serial port. chipsim keeps the slave open itself, so the line survives the
// host closing and reopening the port between its contacts, and so that it
// can read the line rate the host sets on the port (TCGETS2 on the slave
// gives the speed of a standard code and of a BOTHER rate alike).
//
// A pty has no DTR line, so chipsim cannot see the reset pulse. It starts a
// new contact instead when the host flushes the port's queues (every open of
// the port by chipfeed does, through TCFLSH, just before it resets the chip);
// the master is in packet mode and is told of it. Whatever the host had sent
// before then and the chip had not yet taken is thrown away, and so are the
// replies not yet sent, as a reset loses them on a real line. Before any
// flush, a 0xF9 finds the chip as it powered up, in its boot loader, and
// begins the first contact. Any other 0xF9 is an echo or handshake byte,
// however long the line was quiet before it.
//
// Paced, the line carries the bytes at the host's rate, 10 bits a byte
// either way. The chip acts on virtual times (chipmodel stamps each byte
// with the time the line has it due), and chipsim wakes in batches: when the
// pty has data and there is room to take it, and otherwise at most every
// millisecond while bytes are due, taking every byte due by then and writing
// every reply due in one write. How late it was against the line's times
// is its lag, kept in the record.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <asm/termbits.h>  // struct termios2, BOTHER; not with <termios.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "chipmodel.h"

extern char** environ;

namespace chipsim {

namespace {

const char* const HelpText =
    "usage: chipsim [options]                      serve a simulated chip until SIGINT/SIGTERM\n"
    "       chipsim [options] -- COMMAND [ARG...]  serve it while COMMAND runs, then exit\n"
    "                                              with COMMAND's status; {port} in an ARG\n"
    "                                              is replaced by the port path\n"
    "       chipsim --make-image N FILE [--wrong-checksum]\n"
    "                                              write a program image of N longs and exit\n"
    "       chipsim --help\n"
    "\n"
    "The chip sits on the master side of a new pseudo-terminal; its slave side is the\n"
    "serial port to give the host. Serving, chipsim prints the slave's path on standard\n"
    "output; with --link the link is made once the chip is ready, and {port} is the link.\n"
    "\n"
    "The chip is as strict as the real boot loader. After the last long it zero-fills\n"
    "hub RAM (32,768 bytes), writes $FFF9FFFF at dbase-8 and dbase-4 (dbase: the word\n"
    "at $000A) and adds up all the bytes: only a low byte of 0 is a good RAM checksum;\n"
    "otherwise it answers 1 and does nothing more. Commands 1 and 3 then launch the\n"
    "program only when pbase (the word at $0006) is $0010. A count of 0 or above 8192\n"
    "gets no answer at all: with 0 the loader waits for a long that never comes and\n"
    "boots from its EEPROM, above 8192 its zero fill runs for about 24 minutes.\n"
    "\n"
    "Images:\n"
    "  --make-image N FILE      write a program image of N longs (7..8192): a 16-byte\n"
    "                           header (12 MHz, RCFAST, pbase $0010), a 3-long program,\n"
    "                           a table of sample longs, and the checksum byte at $0005\n"
    "  --wrong-checksum         with --make-image: the same image, checksum byte off by one\n"
    "  --accept-any-image       lenient: no checksum or launch rule, every RAM checksum is\n"
    "                           good (for tests that send arbitrary longs); counts of 0\n"
    "                           and above 8192 still get no answer\n"
    "Timing: the loader's own times, in clocks of its RC oscillator (as measured on the\n"
    "chip; in ms at 12 MHz, all scale with 12 / MHZ):\n"
    "  RAM checksum   87.38 + 10.9 x (8192 - count) / 8192 ms after the last long\n"
    "  programming    512 pages, each the EEPROM's write cycle rounded up to the ROM's\n"
    "                 poll period (540 clocks, 45 us), plus 1.40 s: 3.98 s with 5 ms\n"
    "  verify         1,311 ms after the programming answer\n"
    "  launch         33.3 ms after the final answer (\"launch_ms\" in the record)\n"
    "Once ready the chip lines up on one echo byte (0xF9) and answers the next: every\n"
    "answer goes out on the second echo byte after it is ready. The ROM polls a busy\n"
    "EEPROM at most 400 times a page: a write cycle over 400 polls (10.8 ms at 20 MHz,\n"
    "18 ms at 12, 27 ms at 8) fails programming, answered 1 once the first page's polls\n"
    "have run out.\n"
    "  --rcfast MHZ             the RC oscillator's rate, 8..20 (default 12)\n"
    "  --eeprom-write-ms MS     the EEPROM's write cycle, 1..100 (default 5)\n"
    "  --ack-delay MS           each acknowledgement is ready MS ms after its wait begins\n"
    "                           (the last long, or the previous acknowledgement) instead\n"
    "                           of at the loader's own time; --ack-delay 0: ready at once\n"
    "Line rate: the chip hears the host at the rate the host set on the port (its\n"
    "output speed: a standard code or a BOTHER rate), read as chipsim takes the bytes,\n"
    "so each contact sees the rate of its own time (\"line_rate\" in the record). The\n"
    "ROM times the host's bits with its own clock; with c = MHZ x 10^6 / rate clocks a\n"
    "bit, a fit to the chip as measured: c >= 28.6 is clean; 24.3 <= c < 28.6 passes\n"
    "the handshake but corrupts image longs (one bit flipped, the more the lower c:\n"
    "the RAM checksum fails); c < 24.3, or a rate below 57 x MHZ^2 (3,648 baud at\n"
    "8 MHz, 22,800 at 20), and the chip misreads the handshake and is silent.\n"
    "  --pace                   carry the bytes at the line rate, both ways: a byte is\n"
    "                           10 bits / rate (86.8 us at 115200 baud)\n"
    "  --seed N                 which longs a marginal rate corrupts (default 1): the same\n"
    "                           seed and bytes corrupt the same longs\n"    "Where the system allows it (root), chipsim runs under real-time scheduling\n"
    "(SCHED_FIFO), so that it takes and sends bytes when they are due on a machine busy\n"
    "with other work; \"scheduling\" in the record says \"fifo\" or \"normal\".\n"
    "Other settings:\n"
    "  --link PATH              make PATH a symbolic link to the port (an old link there is\n"
    "                           replaced; the link is removed at exit)\n"
    "  --record FILE            write a JSON record of the settings and of every contact:\n"
    "                           cause, times (ms since start), handshake, command, count,\n"
    "                           every long decoded, RAM byte sum, pbase, dbase, checksum,\n"
    "                           whether the program was launched and when, why the loader\n"
    "                           fell silent, acknowledgement waits with their echo bytes,\n"
    "                           the line rate and corrupted longs, bytes lost to a reset,\n"
    "                           and chipsim's lag against the line (lag_ms_max, lag_ms_mean,\n"
    "                           per contact and overall); rewritten as each contact ends\n"
    "                           and at exit\n"
    "  --chip-version V         hardware version sent after the handshake (0..255, default 1)\n"
    "Faults (each applies to every contact unless --only-contact is given):\n"
    "  --silent                 never answer\n"
    "  --flip-reply K           send reply byte K with its bit inverted (replies are counted\n"
    "                           per contact: 1..250 handshake, 251..258 version bits, 259 on\n"
    "                           acknowledgements)\n"
    "  --bad-reply K:BYTE       send BYTE (e.g. 0x00) in place of reply byte K\n"
    "  --fail-ram               answer the RAM checksum with a failure (0xFF)\n"
    "  --fail-eeprom-program    an EEPROM that never ends its write: programming fails\n"
    "                           once the first page's 400 polls have run out\n"
    "  --fail-eeprom-verify     answer EEPROM verify with a failure\n"
    "  --hangup-after N         drop the line (close the pty) once a contact has received\n"
    "                           N bytes; the host's reads and writes then fail, and the\n"
    "                           chip serves nothing more until chipsim ends\n"
    "  --only-contact N         apply the faults only to contact N (1 = detection,\n"
    "                           2 = download in a chipfeed run)\n"
    "  --no-cogs                a launched program does not run: nothing answers after\n"
    "                           the launch\n"
    "  --corrupt-program-byte K the Kth byte (per contact) that reaches a launched program\n"
    "                           arrives with bit 0 flipped (may be given several times)\n"
    "\n"
    "A pty has no reset line. A new contact begins when the host reopens the port (seen\n"
    "as its flush of the queues; what the host sent before it and the replies not yet\n"
    "sent are thrown away), or with the first 0xF9 before any such reset (the chip after\n"
    "power-on). Any other 0xF9 is an echo or handshake byte, however long the line was\n"
    "quiet before it. A chip that sees a wrong handshake or a malformed byte goes silent\n"
    "until the next contact, as the real one does.\n"
    "\n"
    "Serving, chipsim tells on standard error what each contact received once it is\n"
    "over. In the run form it prints one such line after COMMAND has ended, for the\n"
    "last contact that got a download command, e.g.\n"
    "  chipsim: contact 2: command 1, 3000 longs received, RAM checksum ok, program launched\n"
    "and exits with COMMAND's status (128 + N when signal N ended it, 127 when it could\n"
    "not be started); SIGINT or SIGTERM to chipsim is passed on to COMMAND as SIGTERM.\n"
    "A bad option or value ends chipsim with status 2.\n"
    "\n"
    "Example:\n"
    "  chipsim --make-image 3000 sample.bin\n"
    "  chipsim -- chipfeed -d {port} -p1 sample.bin\n";

// Paced, the host's bytes are read off the pty only as far as the line
// would carry them within ReadAheadMs (at least MinReadAhead bytes), so that
// the host's writes block as on a real line and its flush is seen soon.
constexpr double ReadAheadMs = 4;
constexpr std::size_t MinReadAhead = 16;
// Paced, chipsim takes due bytes and sends due replies no more often than
// this while they come one after another; a byte alone is taken when due.
constexpr double TickMs = 1;
// After the host's flush, what the pty still holds for us was sent before it:
// read it off and drop it until the line has been quiet this long (the pty
// moves the host's bytes to us in the background), for at most DrainMaxMs.
// chipfeed keeps the line quiet for 115 ms after its flush (reset pulse and
// the loader's start), so nothing of the new contact is lost.
constexpr int DrainQuietMs = 10;
constexpr double DrainMaxMs = 60;

// Settings from the command line.
std::string g_link;
std::string g_record;
bool g_pace = false;
std::vector<std::string> g_command;
unsigned long long g_imageLongs = 0;
std::string g_imagePath;  // --make-image FILE; empty: serve
bool g_wrongChecksum = false;

// Line state.
int g_master = -1;
int g_slave = -1;
std::string g_slavePath;
bool g_lineUp = false;
double g_rate = chipmodel::DefaultRate;  // the host's line rate, as last read off the port
bool g_backlog = false;     // paced: the last read stopped for want of room, the pty may hold more
double g_backlogSinceMs = 0;
double g_lastWorkMs = -1e18;  // bytes were last taken or replies sent
double g_cogsRunMs = -1e18;   // the cogs were last run up to the present (Timeout says why)
bool g_writeBlocked = false;  // the host's input queue was full at the last write
std::size_t g_contactsReported = 0;

volatile sig_atomic_t g_stop = 0;
volatile sig_atomic_t g_childEnded = 0;
// SIGINT, SIGTERM and SIGCHLD are blocked but while chipsim sleeps in
// ppoll, which they then end at once: no wake-up is spent looking for them.
sigset_t g_sleepMask;
sigset_t g_startMask;  // the mask chipsim was started with, for COMMAND
const auto g_start = std::chrono::steady_clock::now();

double NowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - g_start).count();
}

void OnStop(int) { g_stop = 1; }

void OnChild(int) { g_childEnded = 1; }

[[noreturn]] void Fail(const std::string& message) {
  std::fprintf(stderr, "chipsim: %s\n", message.c_str());
  std::exit(2);
}

bool ParseNumber(const std::string& text, unsigned long long limit, unsigned long long& value) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtoull(text.c_str(), &end, 0);
  return errno == 0 && *end == '\0' && text[0] != '-' && value <= limit;
}

unsigned long long NumberArg(int argc, char** argv, int& i, unsigned long long limit) {
  const std::string option = argv[i];
  if (i + 1 >= argc) Fail(option + " needs a value");
  unsigned long long value = 0;
  if (!ParseNumber(argv[++i], limit, value)) Fail(option + ": bad value '" + argv[i] + "'");
  return value;
}

// A decimal value such as 12 or 7.5, within low..high.
double DecimalArg(int argc, char** argv, int& i, double low, double high) {
  const std::string option = argv[i];
  if (i + 1 >= argc) Fail(option + " needs a value");
  const std::string text = argv[++i];
  char* end = nullptr;
  errno = 0;
  const double value = std::strtod(text.c_str(), &end);
  if (text.empty() || errno != 0 || *end != '\0' || !(value >= low && value <= high)) {
    char range[64];
    std::snprintf(range, sizeof range, "%g..%g", low, high);
    Fail(option + ": bad value '" + text + "' (" + range + ")");
  }
  return value;
}

std::string TextArg(int argc, char** argv, int& i) {
  if (i + 1 >= argc) Fail(std::string(argv[i]) + " needs a value");
  return argv[++i];
}

int MakeImage() {
  if (g_imageLongs < chipmodel::SampleMinLongs || g_imageLongs > chipmodel::RamLongs) {
    Fail("--make-image: " + std::to_string(g_imageLongs) + " longs: an image takes " +
         std::to_string(chipmodel::SampleMinLongs) + " (header and program) to " +
         std::to_string(chipmodel::RamLongs) + " (all of hub RAM)");
  }
  const std::vector<std::uint32_t> image =
      chipmodel::SampleImage(static_cast<std::uint32_t>(g_imageLongs), g_wrongChecksum);
  std::vector<unsigned char> bytes;
  bytes.reserve(image.size() * 4);
  for (std::uint32_t value : image) {
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<unsigned char>(value >> (8 * b)));
  }
  FILE* file = std::fopen(g_imagePath.c_str(), "wb");
  if (!file) Fail("cannot create " + g_imagePath + ": " + std::strerror(errno));
  const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  if (std::fclose(file) != 0 || !ok) Fail("cannot write " + g_imagePath);
  return 0;
}

void ParseArgs(int argc, char** argv, chipmodel::Faults& faults, chipmodel::Chip& chip) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--") {
      for (++i; i < argc; ++i) g_command.push_back(argv[i]);
      if (g_command.empty()) Fail("no command after --");
      break;
    }
    if (arg == "--help" || arg == "-h") {
      std::fputs(HelpText, stdout);
      std::exit(0);
    } else if (arg == "--make-image") {
      g_imageLongs = NumberArg(argc, argv, i, ~0ull);
      g_imagePath = TextArg(argc, argv, i);
    } else if (arg == "--wrong-checksum") {
      g_wrongChecksum = true;
    } else if (arg == "--accept-any-image") {
      chip.AcceptAnyImage = true;
    } else if (arg == "--rcfast") {
      chip.RcFastMhz = DecimalArg(argc, argv, i, 8, 20);
    } else if (arg == "--eeprom-write-ms") {
      chip.EepromWriteMs = DecimalArg(argc, argv, i, 1, 100);
    } else if (arg == "--seed") {
      chip.Seed = NumberArg(argc, argv, i, ~0ull);
    } else if (arg == "--ack-delay") {
      chip.AckDelayMs = static_cast<double>(NumberArg(argc, argv, i, 3600000));
    } else if (arg == "--link") {
      g_link = TextArg(argc, argv, i);
    } else if (arg == "--record") {
      g_record = TextArg(argc, argv, i);
    } else if (arg == "--chip-version") {
      faults.Version = static_cast<std::uint8_t>(NumberArg(argc, argv, i, 255));
    } else if (arg == "--pace") {
      g_pace = true;
    } else if (arg == "--silent") {
      faults.Silent = true;
    } else if (arg == "--flip-reply") {
      faults.FlipReply = static_cast<int>(NumberArg(argc, argv, i, 1000000));
    } else if (arg == "--bad-reply") {
      const std::string value = TextArg(argc, argv, i);
      const std::size_t colon = value.find(':');
      unsigned long long position = 0, byte = 0;
      if (colon == std::string::npos || !ParseNumber(value.substr(0, colon), 1000000, position) ||
          !ParseNumber(value.substr(colon + 1), 255, byte)) {
        Fail("--bad-reply wants K:BYTE, e.g. 250:0x00");
      }
      faults.BadReplyAt = static_cast<int>(position);
      faults.BadReplyByte = static_cast<std::uint8_t>(byte);
    } else if (arg == "--fail-ram") {
      faults.FailRam = true;
    } else if (arg == "--fail-eeprom-program") {
      faults.FailEepromProgram = true;
    } else if (arg == "--fail-eeprom-verify") {
      faults.FailEepromVerify = true;
    } else if (arg == "--hangup-after") {
      faults.HangUpAfter = NumberArg(argc, argv, i, ~0ull);
    } else if (arg == "--only-contact") {
      faults.OnlyContact = static_cast<int>(NumberArg(argc, argv, i, 1000000));
    } else if (arg == "--no-cogs") {
      faults.NoCogs = true;
    } else if (arg == "--corrupt-program-byte") {
      faults.CorruptProgramBytes.push_back(NumberArg(argc, argv, i, ~0ull));
    } else {
      Fail("unknown option '" + arg + "' (see chipsim --help)");
    }
  }
  if (g_wrongChecksum && g_imagePath.empty()) Fail("--wrong-checksum goes with --make-image");
}

void OpenLine() {
  g_master = posix_openpt(O_RDWR | O_NOCTTY);
  if (g_master < 0) Fail(std::string("posix_openpt: ") + std::strerror(errno));
  if (grantpt(g_master) != 0 || unlockpt(g_master) != 0) Fail(std::string("pty setup: ") + std::strerror(errno));
  const char* name = ptsname(g_master);
  if (!name) Fail("ptsname failed");
  g_slavePath = name;
  // Our own hold on the slave: without it the line would hang up each time
  // the host closes the port.
  g_slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (g_slave < 0) Fail("cannot open " + g_slavePath + ": " + std::strerror(errno));
  // Raw at 115200 baud until the host sets its own line settings: no echo,
  // no translation (what cfmakeraw does, on the termios2 record).
  struct termios2 tio {};
  if (ioctl(g_slave, TCGETS2, &tio) == 0) {
    tio.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON);
    tio.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    tio.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CBAUD | (CBAUD << IBSHIFT));
    tio.c_cflag |= CS8 | B115200;
    tio.c_ispeed = tio.c_ospeed = 115200;
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    ioctl(g_slave, TCSETS2, &tio);
  }
  // Packet mode tells us when the host flushes the port, which it does on
  // every open: our stand-in for the reset line.
  int on = 1;
  if (ioctl(g_master, TIOCPKT, &on) != 0) Fail(std::string("TIOCPKT: ") + std::strerror(errno));
  fcntl(g_master, F_SETFL, fcntl(g_master, F_GETFL) | O_NONBLOCK);
  fcntl(g_master, F_SETFD, FD_CLOEXEC);
  g_lineUp = true;
}

void MakeLink() {
  if (g_link.empty()) return;
  struct stat st {};
  if (lstat(g_link.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) Fail(g_link + " exists and is not a symbolic link");
    unlink(g_link.c_str());
  }
  if (symlink(g_slavePath.c_str(), g_link.c_str()) != 0) {
    Fail("cannot link " + g_link + ": " + std::strerror(errno));
  }
}

void RemoveLink() {
  if (g_link.empty()) return;
  struct stat st {};
  if (lstat(g_link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) unlink(g_link.c_str());
}

// A real chip never falls behind its line. chipsim does when it waits for a
// CPU while its bytes are due, and a byte it takes late is heard at the rate
// the port has by then: after a host's rate switch, the last bytes of the old
// rate would reach the chip at the new one. Where the system allows it (root,
// or an RLIMIT_RTPRIO), chipsim therefore runs under SCHED_FIFO and so runs
// the moment a byte or a reply is due, ahead of ordinary processes. It sleeps
// in ppoll between bytes, and the kernel keeps a share of each second for
// others whatever a real-time process does. A command it runs starts with
// the normal policy (SCHED_RESET_ON_FORK). The record says which it got
// ("scheduling": "fifo" or "normal").
const char* g_scheduling = "normal";
void RunWhenDue() {
  sched_param param{};
  param.sched_priority = 10;
  if (sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0) g_scheduling = "fifo";
}

void WriteRecord() {
  if (g_record.empty()) return;
  std::string text = chipmodel::RecordJson(NowMs());
  text.insert(text.find('\n') + 1, std::string("  \"scheduling\": \"") + g_scheduling + "\",\n");
  const std::string temp = g_record + ".tmp";
  FILE* file = std::fopen(temp.c_str(), "w");
  if (!file) {
    std::fprintf(stderr, "chipsim: cannot write %s: %s\n", temp.c_str(), std::strerror(errno));
    return;
  }
  const bool ok = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  if (std::fclose(file) == 0 && ok) std::rename(temp.c_str(), g_record.c_str());
}

// Server mode tells of each contact once it is over.
void ReportContacts(bool all) {
  const auto& contacts = chipmodel::Contacts();
  const std::size_t upTo = all ? contacts.size() : (contacts.empty() ? 0 : contacts.size() - 1);
  for (; g_contactsReported < upTo; ++g_contactsReported) {
    std::fprintf(stderr, "chipsim: %s\n", chipmodel::Summary(contacts[g_contactsReported]).c_str());
  }
}

void ContactsChanged() {
  if (g_command.empty()) ReportContacts(false);
  WriteRecord();
}

void HangUp() {
  if (!g_lineUp) return;
  close(g_master);
  close(g_slave);
  g_master = g_slave = -1;
  g_lineUp = false;
  WriteRecord();
}

// The host has flushed the port: it is about to reset the chip. Reads off
// what the pty still holds from before and drops it; returns how many bytes.
std::uint64_t DrainOldBytes() {
  std::uint64_t dropped = 0;
  const double start = NowMs();
  unsigned char buffer[4097];
  while (NowMs() - start < DrainMaxMs) {
    pollfd pfd{g_master, POLLIN, 0};
    if (poll(&pfd, 1, DrainQuietMs) <= 0) break;
    const ssize_t n = read(g_master, buffer, sizeof buffer);
    if (n <= 0) break;
    if (buffer[0] == TIOCPKT_DATA) dropped += static_cast<std::uint64_t>(n - 1);
  }
  return dropped;
}

// The rate the host set on the port: its output speed, at which the chip
// hears it (and answers). A standard code and a BOTHER rate read alike.
double PortRate() {
  struct termios2 tio {};
  if (ioctl(g_slave, TCGETS2, &tio) != 0) return g_rate;
  return static_cast<double>(tio.c_ospeed);
}

// Paced: how many host bytes chipsim holds ahead of the chip at most.
std::size_t ReadAhead() {
  const double bytes = std::ceil(g_rate / 10.0 * ReadAheadMs / 1000.0);
  return std::max(MinReadAhead, static_cast<std::size_t>(bytes));
}

bool RoomToRead() { return !g_pace || chipmodel::HostBytesWaiting() < ReadAhead(); }

// Takes what the host has sent from the pty, reading the port's rate with
// each batch; paced, only as far ahead as ReadAhead, so that the host's
// writes block as on a real line and a flush is seen as soon as it comes
// (what the host wrote ahead is still in the pty then, as it would be in
// its UART). `all` takes everything (at the end, when pacing no longer
// matters).
//
// A byte could go on the line when it was read, unless the last read had
// stopped for want of room: then it had been waiting in the pty already,
// and follows the bytes before it at once, so that waking up late does not
// slow the line down.
void ReadLine(bool all = false) {
  if (!g_lineUp) return;
  unsigned char buffer[4097];
  bool rateRead = false;
  for (;;) {
    std::size_t room = sizeof buffer;
    if (g_pace && !all) {
      const std::size_t waiting = chipmodel::HostBytesWaiting(), ahead = ReadAhead();
      if (waiting >= ahead) {
        if (!g_backlog) g_backlogSinceMs = NowMs();
        g_backlog = true;
        return;
      }
      room = std::min(room, ahead - waiting + 1);  // and the packet's leading status byte
    }
    const ssize_t n = read(g_master, buffer, room);
    if (n <= 0) {  // EAGAIN: nothing more now
      g_backlog = false;
      return;
    }
    const double now = NowMs();
    if (buffer[0] == TIOCPKT_DATA) {
      if (!rateRead) g_rate = PortRate();
      rateRead = true;
      const double at = g_backlog ? g_backlogSinceMs : now;
      for (ssize_t i = 1; i < n; ++i) chipmodel::FromHost(buffer[i], at, g_rate);
      g_backlog = g_pace && static_cast<std::size_t>(n) == room;
      g_backlogSinceMs = now;
    } else if (buffer[0] & (TIOCPKT_FLUSHREAD | TIOCPKT_FLUSHWRITE)) {
      const std::size_t before = chipmodel::Contacts().size();
      chipmodel::ResetLine(now, "flush", DrainOldBytes());
      g_backlog = false;
      if (chipmodel::Contacts().size() != before) ContactsChanged();
    }
  }
}

// Hands the bytes due to the chip, at line pace when asked; `drain` takes
// everything at once, each at its own time on the line.
void Process(bool drain) {
  const std::size_t before = chipmodel::Contacts().size();
  const std::size_t waiting = chipmodel::HostBytesWaiting();
  const double now = NowMs();
  chipmodel::RunLine(now, drain);
  chipmodel::RunCogs(now);
  g_cogsRunMs = now;
  if (chipmodel::HostBytesWaiting() != waiting) g_lastWorkMs = now;
  if (chipmodel::Contacts().size() != before) ContactsChanged();
  if (chipmodel::HangUpDue()) HangUp();
}

// Every reply due goes out in one write.
void SendReplies() {
  if (!g_lineUp) return;
  std::uint8_t buffer[4096];
  const double now = NowMs();
  const std::size_t due = chipmodel::RepliesDue(now, buffer, sizeof buffer);
  g_writeBlocked = false;
  if (due == 0) return;
  const ssize_t written = write(g_master, buffer, due);
  if (written > 0) {
    chipmodel::RepliesSent(static_cast<std::size_t>(written), now);
    g_lastWorkMs = now;
  }
  // The host's input queue is full: wait until it takes more.
  g_writeBlocked = written < static_cast<ssize_t>(due);
}

// How long to sleep: until the next byte is due either way (paced: not
// sooner than a tick after the last work, so that a stream of bytes is
// taken in batches, and not later than that while the pty holds more of
// the host's bytes than chipsim has room for), or `idleMs` when nothing is.
// The cogs of a launched program run in steps of at least TickMs: a cog
// that polls (a loop on a pin or on hub RAM) has an event every few clocks,
// and a wake for each would keep chipsim busy with wakes alone (under
// real-time scheduling, at the cost of every other process). Its replies
// are still stamped with their own clocks, and a host byte wakes chipsim
// at once.
timespec Timeout(double idleMs) {
  double cogs = chipmodel::NextCogEventMs();
  if (cogs < std::numeric_limits<double>::max()) cogs = std::max(cogs, g_cogsRunMs + TickMs);
  double next = std::min(chipmodel::NextDueMs(!g_writeBlocked), cogs);
  if (g_pace) {
    if (g_backlog && RoomToRead()) next = std::min(next, g_lastWorkMs + TickMs);
    if (next < std::numeric_limits<double>::max()) next = std::max(next, g_lastWorkMs + TickMs);
  }
  const double wait = std::clamp(next - NowMs(), 0.0, idleMs);
  const auto ns = static_cast<long long>(wait * 1e6);
  return timespec{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
}

// One wake: take the bytes due, refill the read-ahead from the pty (taking
// what is due of that too, when chipsim woke late), send the replies due.
// Paced, the pty wakes chipsim only when the read-ahead has room and the
// pty had run dry at the last read: bytes already waiting there are taken
// on the next tick anyway.
void ServeOnce(double idleMs) {
  pollfd pfd{-1, 0, 0};
  if (g_lineUp) {
    pfd.fd = g_master;
    if (!g_pace || (RoomToRead() && !g_backlog)) pfd.events |= POLLIN;
    if (g_writeBlocked) pfd.events |= POLLOUT;
  }
  if (pfd.events == 0) pfd.fd = -1;
  const timespec timeout = Timeout(idleMs);
  ppoll(&pfd, 1, &timeout, &g_sleepMask);
  Process(false);
  ReadLine();
  Process(false);
  SendReplies();
}

pid_t StartCommand() {
  const std::string port = g_link.empty() ? g_slavePath : g_link;
  std::vector<std::string> args;
  for (std::string arg : g_command) {
    for (std::size_t at = arg.find("{port}"); at != std::string::npos; at = arg.find("{port}", at + port.size())) {
      arg.replace(at, 6, port);
    }
    args.push_back(arg);
  }
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setsigmask(&attributes, &g_startMask);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK);
  const int rc = posix_spawnp(&pid, argv[0], nullptr, &attributes, argv.data(), environ);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) {
    std::fprintf(stderr, "chipsim: cannot run %s: %s\n", argv[0], std::strerror(rc));
    return -1;
  }
  return pid;
}

int StatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
}

void FinalSummary() {
  const auto& contacts = chipmodel::Contacts();
  if (contacts.empty()) {
    std::fprintf(stderr, "chipsim: no contact, nothing received\n");
    return;
  }
  // The last contact that got a command says most; otherwise the last one.
  const chipmodel::Contact* pick = &contacts.back();
  for (const auto& contact : contacts) {
    if (contact.Command > 0) pick = &contact;
  }
  std::fprintf(stderr, "chipsim: %s\n", chipmodel::Summary(*pick).c_str());
}

// How far past the host's end the cogs may run for the record.
constexpr double CogSettleMs = 1000;

int RunCommand() {
  const pid_t child = StartCommand();
  if (child < 0) return 127;
  int status = 0;
  bool signalled = false;
  for (;;) {
    if (g_childEnded) {
      g_childEnded = 0;
      if (waitpid(child, &status, WNOHANG) == child) break;
    }
    if (g_stop && !signalled) {
      kill(child, SIGTERM);
      signalled = true;
    }
    ServeOnce(5);
  }
  // Whatever the host wrote before it ended still reaches the chip, and a
  // program it launched runs on until it only waits (at most a second).
  ReadLine(true);
  Process(true);
  chipmodel::SettleCogs(NowMs() + CogSettleMs);
  WriteRecord();
  FinalSummary();
  return StatusOf(status);
}

// Whether process `pid` has a descriptor open on the device `rdev`.
bool Holds(const std::string& pid, dev_t rdev) {
  const std::string fds = "/proc/" + pid + "/fd";
  DIR* dir = opendir(fds.c_str());
  if (!dir) return false;
  bool held = false;
  while (const dirent* fd = readdir(dir)) {
    struct stat target {};
    if (fd->d_name[0] != '.' && stat((fds + "/" + fd->d_name).c_str(), &target) == 0 && S_ISCHR(target.st_mode) &&
        target.st_rdev == rdev) {
      held = true;
      break;
    }
  }
  closedir(dir);
  return held;
}

// Whether a process other than chipsim has the pty's slave open: a look
// through /proc/*/fd for a descriptor of the same device. Processes that
// /proc does not show us count as none. The holder found is looked at first
// the next time, so that a host at work costs one process's descriptors, not
// the whole system's.
bool SlaveHeldByOthers() {
  static std::string holder;
  struct stat own {};
  if (fstat(g_slave, &own) != 0) return false;
  if (!holder.empty() && Holds(holder, own.st_rdev)) return true;
  holder.clear();
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  const std::string self = std::to_string(getpid());
  while (const dirent* entry = readdir(proc)) {
    const std::string pid = entry->d_name;
    if (pid.find_first_not_of("0123456789") != std::string::npos || pid == self) continue;
    if (Holds(pid, own.st_rdev)) {
      holder = pid;
      break;
    }
  }
  closedir(proc);
  return !holder.empty();
}

// A host takes the port in exclusive mode (TIOCEXCL) and drops it as it
// closes. The mode belongs to the terminal, and chipsim's own hold on the
// slave keeps the terminal alive: a host that was killed would leave it set,
// and every later open by a user other than root would fail with EBUSY.
// So, served for later hosts, chipsim drops a mode that nobody holds.
constexpr double ExclusiveCheckMs = 250;
void DropLeftExclusiveMode() {
  static double lastMs = -1e18;
  const double now = NowMs();
  if (now - lastMs < ExclusiveCheckMs) return;
  lastMs = now;
  int exclusive = 0;
  if (ioctl(g_slave, TIOCGEXCL, &exclusive) == 0 && exclusive != 0 && !SlaveHeldByOthers()) {
    ioctl(g_slave, TIOCNXCL);
  }
}

int Serve() {
  std::printf("%s\n", g_slavePath.c_str());
  std::fflush(stdout);
  while (!g_stop) {
    ServeOnce(50);
    DropLeftExclusiveMode();
  }
  ReadLine(true);
  Process(true);
  chipmodel::SettleCogs(NowMs() + CogSettleMs);
  ReportContacts(true);
  WriteRecord();
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  chipmodel::Faults faults;
  chipmodel::Chip chip;
  ParseArgs(argc, argv, faults, chip);
  if (!g_imagePath.empty()) return MakeImage();
  chipmodel::Configure(faults, chip);
  chipmodel::Reset();
  chipmodel::PaceLine(g_pace);

  struct sigaction action {};
  action.sa_handler = OnStop;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  action.sa_handler = OnChild;
  sigaction(SIGCHLD, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t blocked;
  sigemptyset(&blocked);
  for (int signal : {SIGINT, SIGTERM, SIGCHLD}) sigaddset(&blocked, signal);
  sigprocmask(SIG_BLOCK, &blocked, &g_startMask);
  g_sleepMask = g_startMask;
  for (int signal : {SIGINT, SIGTERM, SIGCHLD}) sigdelset(&g_sleepMask, signal);

  RunWhenDue();
  OpenLine();
  MakeLink();
  WriteRecord();
  const int status = g_command.empty() ? Serve() : RunCommand();
  RemoveLink();
  if (g_lineUp) {
    close(g_master);
    close(g_slave);
  }
  return status;
}

}  // namespace chipsim

int main(int argc, char** argv) { return chipsim::Main(argc, argv); }
