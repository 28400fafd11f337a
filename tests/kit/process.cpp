/*
 * Starts programs under test with posix_spawnp, turning each Redirect into a spawn file action on
 * descriptor 0, 1 or 2, and then waits for them, stops them or reads from them. Run is built on
 * Start, Wait and Stop: it swaps each Captured stream for a file in a temporary folder, waits with
 * a time limit, stops the program on timeout, then reads the files back and removes the folder.
 * StartUntil polls a readiness check and meanwhile makes sure the program has not ended. OpenPty
 * and ReadAvailable give a pseudo-terminal whose master end a test reads from.
 */
#include "tests/kit/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "tests/kit/files.h"

// Passed as the last argument to posix_spawnp, so the child inherits this process's environment.
extern char** environ;

namespace kit {

namespace {

using Clock = std::chrono::steady_clock;

// steady_clock, so a change of the wall clock cannot shorten or stretch a time limit.
double SecondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The file action that puts `how` on descriptor `target` (0, 1 or 2).
void AddRedirect(posix_spawn_file_actions_t& actions, int target, const Redirect& how) {
  // O_CREAT makes a missing file; the mode 0644 applies only when one is made.
  const int writing = O_WRONLY | O_CREAT;
  switch (how.How) {
    case Redirect::Null:
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
      break;
    case Redirect::Capture:
      // Run turns Captured streams into files before it calls Start. Command's Out and Err default
      // to Captured, so a bare Command given straight to Start throws here.
      throw std::logic_error("a captured stream needs kit::Run");
    case Redirect::File:
      // For standard input the file is only read and never made; for 1 and 2 it is made or
      // emptied.
      posix_spawn_file_actions_addopen(&actions, target, how.Path.c_str(),
                                       target == 0 ? O_RDONLY : writing | O_TRUNC, 0644);
      break;
    case Redirect::Append:
      posix_spawn_file_actions_addopen(&actions, target, how.Path.c_str(), writing | O_APPEND, 0644);
      break;
    case Redirect::Terminal:
      // No O_NOCTTY here, so a session leader with no controlling terminal takes this terminal as
      // its controlling terminal when it opens it.
      posix_spawn_file_actions_addopen(&actions, target, how.Path.c_str(), O_RDWR, 0);
      break;
    case Redirect::Fd:
      if (how.Descriptor < 0) throw std::logic_error("kit::ToDescriptor without a descriptor");
      // The dup2 runs in the child, so `Descriptor` must still be open in this process when
      // posix_spawnp is called.
      posix_spawn_file_actions_adddup2(&actions, how.Descriptor, target);
      break;
    case Redirect::Closed:
      posix_spawn_file_actions_addclose(&actions, target);
      break;
  }
}

}  // namespace

namespace {

// Each helper below fills only what its kind uses; Path stays "" and Descriptor stays -1
// otherwise.
Redirect Make(Redirect::Kind how, const std::string& path = "", int fd = -1) {
  Redirect r;
  r.How = how;
  r.Path = path;
  r.Descriptor = fd;
  return r;
}

}  // namespace

Redirect NullStream() { return Make(Redirect::Null); }
Redirect Captured() { return Make(Redirect::Capture); }
Redirect IntoFile(const std::string& path) { return Make(Redirect::File, path); }
Redirect AppendingTo(const std::string& path) { return Make(Redirect::Append, path); }
Redirect TerminalAt(const std::string& path) { return Make(Redirect::Terminal, path); }
Redirect ToDescriptor(int fd) { return Make(Redirect::Fd, "", fd); }
Redirect NoStream() { return Make(Redirect::Closed); }

Command Program(const std::vector<std::string>& argv, const Redirect& out, const Redirect& err) {
  Command command;
  command.Argv = argv;
  command.Out = out;
  command.Err = err;
  return command;
}

// Examples: exit(3) gives 3, and SIGKILL (9) gives 137. A status that is neither, such as a
// stopped child, gives -1.
int StatusOf(int waitStatus) {
  if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
  if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
  return -1;
}

pid_t Start(const Command& command) {
  // Argv[0] is both the program looked up and its name, so there must be one.
  if (command.Argv.empty()) throw std::logic_error("kit::Start without a program");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Both objects are initialised first, so that a throwing AddRedirect can destroy them before it
  // rethrows.
  try {
    AddRedirect(actions, 0, command.In);
    AddRedirect(actions, 1, command.Out);
    AddRedirect(actions, 2, command.Err);
  } catch (...) {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    throw;
  }
  // File actions run in the order they are added, so relative redirect paths resolve against our
  // folder, not Dir.
  if (!command.Dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, command.Dir.c_str());
  // A new session comes first in the child, before the streams are opened:
  // the terminal it opens then becomes its controlling terminal.
  if (command.NewSession) posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
  // posix_spawnp takes non-const char pointers. Copying gives writable strings without touching
  // `command`; the list must end with nullptr.
  std::vector<std::string> copy = command.Argv;
  std::vector<char*> argv;
  for (std::string& arg : copy) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawnp searches PATH when argv[0] has no slash, and returns an error number instead of
  // setting errno.
  const int rc = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (rc != 0) throw std::runtime_error("cannot start " + command.Argv[0] + ": " + std::strerror(rc));
  return pid;
}

pid_t Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile) {
  return Start(Program(argv, IntoFile(outFile), IntoFile(errFile)));
}

// With WNOHANG each look returns at once, 0 while the child runs. At least one look happens, so
// Wait(pid, 0) is a non-blocking check.
int Wait(pid_t pid, double timeoutSeconds, const std::function<void()>& between) {
  const auto start = Clock::now();
  for (;;) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return StatusOf(status);
    // ECHILD comes for a pid that is not our child or was already reaped; EINTR is just retried.
    if (done < 0 && errno != EINTR) throw std::runtime_error("waitpid: " + std::string(std::strerror(errno)));
    if (SecondsSince(start) >= timeoutSeconds) return -1;
    if (between) {
      between();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// The result is from Wait when the program ends within the grace time, for example 143 for a
// SIGTERM it does not catch. Otherwise SIGKILL follows, which cannot be caught, and a blocking
// wait gives 137.
int Stop(pid_t pid, double graceSeconds) {
  kill(pid, SIGTERM);
  const int status = Wait(pid, graceSeconds);
  if (status != -1) return status;
  kill(pid, SIGKILL);
  int raw = 0;
  while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
  }
  return StatusOf(raw);
}

// `ready` is asked before each look at the program, and the time limit counts from after Start.
pid_t StartUntil(const Command& command, const std::function<bool()>& ready, double timeoutSeconds) {
  const pid_t pid = Start(command);
  const auto start = Clock::now();
  while (!ready()) {
    // A zero timeout only looks. An ended program is reaped here, so no zombie is left behind when
    // this throws.
    const int status = Wait(pid, 0);
    if (status != -1) {
      throw std::runtime_error(command.Argv[0] + " ended (status " + std::to_string(status) + ") before it was ready");
    }
    if (SecondsSince(start) > timeoutSeconds) {
      // Stopped before the throw, so a program that is not ready does not outlive the test.
      Stop(pid);
      throw std::runtime_error(command.Argv[0] + " was not ready after " + std::to_string(timeoutSeconds) + " s");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pid;
}

RunResult Run(const Command& command, double timeoutSeconds, const std::function<void()>& between) {
  // Captured streams go through files, not pipes: nothing has to read them
  // while the program runs, and a helper it leaves behind holding them open
  // cannot keep the run from ending.
  Command started = command;
  // Made only when a stream is captured, and then once for both streams.
  std::string captureDir;
  auto capture = [&](Redirect& stream, const char* name) {
    if (stream.How != Redirect::Capture) return;
    if (captureDir.empty()) captureDir = MakeTempDir("chipfeed-run");
    stream = IntoFile(captureDir + "/" + name);
  };
  capture(started.Out, "out");
  capture(started.Err, "err");
  RunResult result;
  const auto start = Clock::now();
  pid_t pid = -1;
  try {
    pid = Start(started);
  } catch (...) {
    // Start failed, so nothing will read the capture files; the folder goes now.
    if (!captureDir.empty()) RemoveTree(captureDir);
    throw;
  }
  result.Status = Wait(pid, timeoutSeconds, between);
  if (result.Status == -1) {
    result.TimedOut = true;
    // Status comes from Stop, usually 143 or 137, and Seconds includes the grace time.
    result.Status = Stop(pid);
  }
  result.Seconds = SecondsSince(start);
  // A File redirect given by the caller is read back too, not only a captured one; Append is not.
  if (started.Out.How == Redirect::File) result.Out = ReadFile(started.Out.Path);
  if (started.Err.How == Redirect::File) result.Err = ReadFile(started.Err.Path);
  if (!captureDir.empty()) RemoveTree(captureDir);
  return result;
}

RunResult Run(const std::vector<std::string>& argv, double timeoutSeconds) {
  return Run(Program(argv), timeoutSeconds);
}

Pty OpenPty() {
  Pty pty;
  // O_NOCTTY keeps the master from becoming our controlling terminal; O_CLOEXEC keeps it out of
  // the programs we spawn.
  pty.Master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  const char* name = nullptr;
  if (pty.Master < 0 || grantpt(pty.Master) != 0 || unlockpt(pty.Master) != 0 ||
      (name = ptsname(pty.Master)) == nullptr) {
    // errno is saved before close can change it.
    const std::string why = std::strerror(errno);
    if (pty.Master >= 0) close(pty.Master);
    throw std::runtime_error("cannot make a pseudo-terminal: " + why);
  }
  pty.Slave = name;
  return pty;
}

long ReadAvailable(int fd, std::string& into, int waitMs) {
  long taken = 0;
  // Only the first poll waits waitMs; after a block is taken, the next poll waits 0 and ends the
  // call as soon as nothing more is there.
  for (int wait = waitMs;; wait = 0) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return taken;
    char block[4096];
    const ssize_t n = read(fd, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    // End of file or EIO. When bytes were already taken, they are returned, and the next call
    // gives -1: for example, 10 bytes then end of file gives 10 and then -1.
    if (n <= 0) return taken > 0 ? taken : -1;
    into.append(block, static_cast<std::size_t>(n));
    taken += n;
  }
}

}  // namespace kit
