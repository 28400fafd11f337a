// Running programs under test: a run with a time limit and its output
// captured, or a program in the background (started, waited for, stopped).
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kit {

// Where one standard stream of a started program goes.
struct Redirect {
  enum Kind {
    Null,      // /dev/null
    Capture,   // into RunResult::Out or ::Err (Run only)
    File,      // a file: read from for standard input; made or emptied first for the others
    Append,    // a file, appended to
    Terminal,  // a terminal opened by path in the child (read and write), so
               // that a program in a session of its own takes it as its
               // controlling terminal
    Fd,        // a descriptor of ours
    Closed,    // no descriptor at all
  };
  Kind How = Null;
  std::string Path;  // File, Append, Terminal
  int Descriptor = -1;  // Fd
};

Redirect NullStream();
Redirect Captured();
Redirect IntoFile(const std::string& path);
Redirect AppendingTo(const std::string& path);
Redirect TerminalAt(const std::string& path);
Redirect ToDescriptor(int fd);
Redirect NoStream();

struct Command {
  std::vector<std::string> Argv;  // Argv[0]: a path, or a name looked up on PATH
  Redirect In = NullStream();
  Redirect Out = Captured();
  Redirect Err = Captured();
  std::string Dir;          // the working folder; "" for ours
  bool NewSession = false;  // start it as the leader of a session of its own
};

// A command with standard input from /dev/null and the other streams as given.
Command Program(const std::vector<std::string>& argv, const Redirect& out = Captured(),
                const Redirect& err = Captured());

struct RunResult {
  int Status = -1;        // exit status, or 128 + signal
  std::string Out;        // standard output: captured, or what the file it went into holds
  std::string Err;        // standard error, likewise
  double Seconds = 0;     // wall time from start to end
  bool TimedOut = false;  // stopped at the time limit
};

// Starts a program; throws std::runtime_error when it cannot be started
// (std::logic_error for a Captured stream: only Run captures).
pid_t Start(const Command& command);
// The same with standard output and error into files.
pid_t Start(const std::vector<std::string>& argv, const std::string& outFile, const std::string& errFile);

// A status from waitpid() as the kit gives it: the exit status, or 128 +
// the signal that ended the program.
int StatusOf(int waitStatus);

// Waits up to timeoutSeconds for a started program to end and returns its
// status (exit status, or 128 + signal), or -1 while it still runs. Between
// looks it calls `between`, or sleeps 5 ms when there is none. Throws
// std::runtime_error for a program that is no child of ours (or was reaped).
int Wait(pid_t pid, double timeoutSeconds, const std::function<void()>& between = {});

// Ends a started program: SIGTERM, up to graceSeconds to go, then SIGKILL.
// Returns its status.
int Stop(pid_t pid, double graceSeconds = 2);

// Starts a program and waits until `ready` says so, up to timeoutSeconds.
// Throws std::runtime_error (the program stopped) when it ends first or is
// not ready in time.
pid_t StartUntil(const Command& command, const std::function<bool()>& ready, double timeoutSeconds = 5);

// Runs a program to its end, at most timeoutSeconds: then it is stopped and
// the result says TimedOut. `between` runs while it is waited for.
RunResult Run(const Command& command, double timeoutSeconds = 120, const std::function<void()>& between = {});
RunResult Run(const std::vector<std::string>& argv, double timeoutSeconds = 120);

// A pseudo-terminal: our end, and the path of the program's end.
struct Pty {
  int Master = -1;
  std::string Slave;
};
// Throws std::runtime_error when none can be made.
Pty OpenPty();

// Appends what `fd` has to `into`: waits up to waitMs for the first byte,
// then takes all that is there without waiting again. Returns the number of
// bytes taken, or -1 once the other end is gone (end of file, or EIO from a
// pty master whose terminal nobody holds open any more).
long ReadAvailable(int fd, std::string& into, int waitMs);

}  // namespace kit
