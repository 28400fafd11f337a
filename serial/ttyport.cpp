// ttyport: the POSIX serial port layer (Linux terminals).
//
// Each routine is one or a few calls of the terminal interface. Failures are
// reported where the callers need them (open, the line settings, read,
// write: -1, with SerLastError to say why); the results of every other
// platform call are dropped on purpose.
#include "serial/ttyport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

const uint32_t DTR = TIOCM_DTR;
const uint32_t RTS = TIOCM_RTS;


namespace {

// Why the last open or settings call failed, when the layer words it itself;
// empty when errno says it all.
std::string LastWords;

// The kernel's speed code for a rate it has one for; 0 for any other rate.
tcflag_t StandardSpeedCode(int32_t BitsPerSec) {
  switch (BitsPerSec) {
    case 50: return B50;
    case 75: return B75;
    case 110: return B110;
    case 134: return B134;
    case 150: return B150;
    case 200: return B200;
    case 300: return B300;
    case 600: return B600;
    case 1200: return B1200;
    case 1800: return B1800;
    case 2400: return B2400;
    case 4800: return B4800;
    case 9600: return B9600;
    case 19200: return B19200;
    case 38400: return B38400;
    case 57600: return B57600;
    case 115200: return B115200;
    case 230400: return B230400;
    case 460800: return B460800;
#ifdef B500000
    case 500000: return B500000;
    case 576000: return B576000;
    case 921600: return B921600;
    case 1000000: return B1000000;
    case 1152000: return B1152000;
    case 1500000: return B1500000;
    case 2000000: return B2000000;
    case 2500000: return B2500000;
    case 3000000: return B3000000;
    case 3500000: return B3500000;
    case 4000000: return B4000000;
#endif
    default: return 0;
  }
}

bool LineIsSet(TSerialHandle Handle, int Bit) {
  int status = 0;
  ioctl(Handle, TIOCMGET, &status);  // a failed query answers "not set"
  return (status & Bit) != 0;
}

// The first line of a small text file, without its line end; "" when it
// cannot be read.
std::string FirstLine(const std::string& Path) {
  std::ifstream in(Path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The pseudo-terminal index of a device number, -1 for a device that is no
// pty slave (Unix98 ptys: majors 136 to 143, 256 minors each).
int PtyIndex(dev_t Device) {
  const unsigned maj = major(Device);
  return maj >= 136 && maj <= 143 ? static_cast<int>((maj - 136) * 256 + minor(Device)) : -1;
}

bool IsAllDigits(const char* Text) {
  if (*Text == '\0') return false;
  for (; *Text; ++Text)
    if (*Text < '0' || *Text > '9') return false;
  return true;
}

}  // namespace

// Looks through ProcRoot/PID/fd of every process as fuser does: a descriptor
// whose file is the character device Device belongs to a holder. Left out:
// the process Self (we hold the port ourselves), and a process that also
// holds the master side of the same pseudo-terminal (the pty index in the
// "tty-index:" line of its /dev/ptmx descriptor's fdinfo): that is the other
// end of the line, such as a simulated chip, which keeps its own hold on the
// slave. Folders the system does not let us read (other users' processes
// where /proc hides them) are passed over: then nothing more is known.
std::string SerPortHolder(const std::string& ProcRoot, dev_t Device, pid_t Self) {
  DIR* processes = opendir(ProcRoot.c_str());
  if (!processes) return "";
  const int ptyIndex = PtyIndex(Device);
  const dev_t ptmx = makedev(5, 2);
  std::string holder;
  while (holder.empty()) {
    const dirent* process = readdir(processes);
    if (!process) break;
    if (!IsAllDigits(process->d_name) || std::atol(process->d_name) == static_cast<long>(Self)) continue;
    const std::string base = ProcRoot + "/" + process->d_name;
    DIR* fds = opendir((base + "/fd").c_str());
    if (!fds) continue;
    bool holds = false, otherEnd = false;
    while (const dirent* fd = readdir(fds)) {
      if (!IsAllDigits(fd->d_name)) continue;
      struct stat target;
      if (stat((base + "/fd/" + fd->d_name).c_str(), &target) != 0 || !S_ISCHR(target.st_mode)) continue;
      if (target.st_rdev == Device) holds = true;
      if (ptyIndex >= 0 && target.st_rdev == ptmx) {
        std::ifstream info(base + "/fdinfo/" + fd->d_name);
        for (std::string line; std::getline(info, line);)
          if (line.rfind("tty-index:", 0) == 0 && std::atoi(line.c_str() + 10) == ptyIndex) otherEnd = true;
      }
    }
    closedir(fds);
    if (holds && !otherEnd) holder = FirstLine(base + "/comm") + " (pid " + process->d_name + ")";
  }
  closedir(processes);
  return holder;
}

// open(2) with O_NOCTTY, so that a terminal device never becomes the
// controlling terminal of the process (a hang-up must not kill us).
// O_NONBLOCK keeps open from waiting for the carrier-detect line, which
// on a port with no modem attached may never come; blocking mode is then
// restored with fcntl(F_SETFL), because the rest of the layer relies on
// blocking writes (reads wait only as long as asked).
// isatty(3) refuses anything that is not a terminal: a port name that is by
// mistake an ordinary file (the image itself, after a slip of the arguments)
// must not have the handshake written into it.
// flock(LOCK_EX | LOCK_NB) makes the port ours alone among programs that
// lock: a second loader on the same device gets -1 instead of interleaving
// its bytes with ours. Then ioctl(TIOCEXCL) keeps later openers out (root
// excepted), and a look through /proc finds a program that had the port open
// already without locking it, such as a serial terminal left open: its
// bytes would mix with the chip's answers, so the port is refused and the
// holder named.
// On failure SerLastError tells why; the close(2) of the refused descriptor
// does not get to change errno.
TSerialHandle SerOpen(const std::string& DeviceName) {
  LastWords.clear();
  const int fd = open(DeviceName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd == -1) return -1;
  const int flags = fcntl(fd, F_GETFL);
  int refused = 0;
  if (!isatty(fd)) {
    refused = ENOTTY;
  } else if (flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1 || flock(fd, LOCK_EX | LOCK_NB) == -1) {
    refused = errno;
  } else {
    ioctl(fd, TIOCEXCL);
    struct stat device;
    if (fstat(fd, &device) == 0) {
      const std::string holder = SerPortHolder("/proc", device.st_rdev, getpid());
      if (!holder.empty()) {
        LastWords = "Port in use by " + holder;
        refused = EBUSY;
      }
    }
    if (refused != 0) ioctl(fd, TIOCNXCL);
  }
  if (refused == 0) return fd;
  close(fd);
  errno = refused;
  return -1;
}

// errno as SerOpen or SerSetParams left it. strerror(3) words the common
// cases as the user should read them ("No such file or directory",
// "Permission denied"); the cases the layer makes itself get plain words of
// their own.
std::string SerLastError() {
  const int code = errno;
  if (!LastWords.empty()) return LastWords;
  if (code == EWOULDBLOCK || code == EBUSY) return "Port in use by another program";
  if (code == ENOTTY) return "Not a serial port";
  return std::strerror(code);
}

// The exclusive mode belongs to the terminal, not to our descriptor: a
// program that keeps the device open (a simulated chip holds its pty's
// slave) would keep it after us. It is dropped before the close; the lock
// taken in SerOpen goes with the descriptor.
void SerClose(TSerialHandle Handle) {
  ioctl(Handle, TIOCNXCL);
  close(Handle);
}

// fsync(2) and nothing else: it neither discards nor drains queued bytes.
void SerFlush(TSerialHandle Handle) { fsync(Handle); }

// read(2), result unchanged. With the settings of SerSetParams (VMIN = 0,
// VTIME = 0) it returns at once with what has arrived, 0 when nothing has.
int32_t SerRead(TSerialHandle Handle, void* Buffer, int32_t Count) {
  return static_cast<int32_t>(read(Handle, Buffer, static_cast<size_t>(Count)));
}

// poll(2) for input, up to TimeoutMs, then read(2) what has come. A line
// that has hung up (the device is gone, or the far end of a pty closed)
// reports itself readable and then reads nothing: that is a failure here,
// so that a wait on a dead line fails at once instead of spinning until its
// time-out.
int32_t SerReadWait(TSerialHandle Handle, void* Buffer, int32_t Count, int32_t TimeoutMs) {
  pollfd line{Handle, POLLIN, 0};
  const int ready = poll(&line, 1, TimeoutMs > 0 ? TimeoutMs : 0);
  if (ready == -1) return errno == EINTR ? 0 : -1;
  if (ready == 0) return 0;
  if (line.revents & POLLNVAL) {
    errno = EBADF;
    return -1;
  }
  const ssize_t got = read(Handle, Buffer, static_cast<size_t>(Count));
  if (got == 0 && (line.revents & (POLLHUP | POLLERR))) {
    errno = EIO;
    return -1;
  }
  return static_cast<int32_t>(got);
}

// write(2), result unchanged; a short count is the caller's business.
int32_t SerWrite(TSerialHandle Handle, const void* Buffer, int32_t Count) {
  return static_cast<int32_t>(write(Handle, Buffer, static_cast<size_t>(Count)));
}

namespace {

// Applies the record's frame at BitsPerSec: a rate with a speed code of its
// own through tcsetattr(TCSANOW), any other one as the number itself (the
// code BOTHER in c_cflag and the rate in the speed fields of the kernel's
// record, ioctl(TCSETS2)); the driver then sets its divisor as close as it
// can, and the rate it reports back must be within 3% of the one asked for,
// the most a UART frame tolerates. 0 and negative rates run at 9600.
int32_t ApplyAtRate(TSerialHandle Handle, termios Tios, int32_t BitsPerSec) {
  tcflag_t speed = StandardSpeedCode(BitsPerSec);
  const bool anyRate = speed == 0 && BitsPerSec > 0;
  if (speed == 0) speed = B9600;
  Tios.c_cflag = (Tios.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | speed;
  Tios.c_ispeed = speed;
  Tios.c_ospeed = speed;
  if (!anyRate) return tcsetattr(Handle, TCSANOW, &Tios) == 0 ? 0 : -1;
#ifdef __linux__
  termios2 record;
  std::memset(&record, 0, sizeof record);
  record.c_iflag = Tios.c_iflag;
  record.c_oflag = Tios.c_oflag;
  record.c_lflag = Tios.c_lflag;
  record.c_line = Tios.c_line;
  record.c_cflag = (Tios.c_cflag & ~static_cast<tcflag_t>(CBAUD)) | TermiosAnyRate;
  record.c_ispeed = static_cast<speed_t>(BitsPerSec);
  record.c_ospeed = static_cast<speed_t>(BitsPerSec);
  if (ioctl(Handle, TCSETS2, &record) != 0) return -1;
  termios2 back;
  if (ioctl(Handle, TCGETS2, &back) != 0) return -1;
  const double ratio = static_cast<double>(back.c_ospeed) / BitsPerSec;
  if (ratio < 0.97 || ratio > 1.03) {
    LastWords = "the port cannot run at " + std::to_string(BitsPerSec) + " baud (it offers " +
                std::to_string(back.c_ospeed) + ")";
    errno = EINVAL;
    return -1;
  }
  return 0;
#else
  errno = EINVAL;
  return -1;
#endif
}

}  // namespace

// Builds the terminal record from zeros, so no earlier setting survives:
// raw 8-bit input and output (c_iflag, c_oflag, c_lflag all 0), no control
// characters (VMIN = VTIME = 0: reads never wait), HUPCL clear (closing the
// port leaves the modem lines alone). Then ioctl(TCFLSH, TCIOFLUSH) throws
// away both queues and the record is applied at once (ApplyAtRate).
int32_t SerSetParams(TSerialHandle Handle, int32_t BitsPerSec, int32_t ByteSize,
                     TParityType Parity, int32_t StopBits, TSerialFlags Flags) {
  LastWords.clear();
  termios tios;
  std::memset(&tios, 0, sizeof tios);
  tios.c_cflag = CREAD | CLOCAL;
  switch (ByteSize) {
    case 5: tios.c_cflag |= CS5; break;
    case 6: tios.c_cflag |= CS6; break;
    case 7: tios.c_cflag |= CS7; break;
    default: tios.c_cflag |= CS8; break;
  }
  if (Parity == OddParity) tios.c_cflag |= PARENB | PARODD;
  if (Parity == EvenParity) tios.c_cflag |= PARENB;
  if (StopBits == 2) tios.c_cflag |= CSTOPB;
  if (Flags & RtsCtsFlowControl) tios.c_cflag |= CRTSCTS;
  ioctl(Handle, TCFLSH, TCIOFLUSH);
  return ApplyAtRate(Handle, tios, BitsPerSec);
}

// The line's settings as they are (tcgetattr), at the new rate; nothing
// flushed. The bytes written before go out at the old rate only if they
// have left already: the caller waits for that.
int32_t SerSetRate(TSerialHandle Handle, int32_t BitsPerSec) {
  LastWords.clear();
  termios tios;
  if (tcgetattr(Handle, &tios) != 0) return -1;
  return ApplyAtRate(Handle, tios, BitsPerSec);
}

// ioctl(TIOCMGET) for the modem lines, then ioctl(TCGETS) for the settings.
TSerialState SerSaveState(TSerialHandle Handle) {
  TSerialState state;
  std::memset(&state, 0, sizeof state);
  int lines = 0;
  ioctl(Handle, TIOCMGET, &lines);
  state.LineState = static_cast<uint32_t>(lines);
  ioctl(Handle, TCGETS, &state.tios);
  return state;
}

// Settings first (tcsetattr), then all modem lines at once (TIOCMSET).
void SerRestoreState(TSerialHandle Handle, TSerialState State) {
  tcsetattr(Handle, TCSANOW, &State.tios);
  int lines = static_cast<int>(State.LineState);
  ioctl(Handle, TIOCMSET, &lines);
}

// TIOCMBIS raises and TIOCMBIC lowers the lines of the mask; the other
// modem lines stay as they are.
void SerSetDTR(TSerialHandle Handle, bool State) {
  ioctl(Handle, State ? TIOCMBIS : TIOCMBIC, &DTR);
}

void SerSetRTS(TSerialHandle Handle, bool State) {
  ioctl(Handle, State ? TIOCMBIS : TIOCMBIC, &RTS);
}

bool SerGetCTS(TSerialHandle Handle) { return LineIsSet(Handle, TIOCM_CTS); }
bool SerGetDSR(TSerialHandle Handle) { return LineIsSet(Handle, TIOCM_DSR); }
bool SerGetRI(TSerialHandle Handle) { return LineIsSet(Handle, TIOCM_RI); }
