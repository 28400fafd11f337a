/*
 * Builds the command lines that run chipfeed and chipsim and runs them through the process kit.
 * The two program paths are fixed when this file is compiled, from CHIPFEED_PATH and CHIPSIM_PATH.
 * MakeImage runs chipsim to completion and reads the image back, ServeChip starts a chip in the
 * background, and RunUnderChip uses UnderChip's argv to run chipfeed inside chipsim and then reads
 * the record chipsim left.
 */
#include "tests/kit/chip.h"

#include <sys/stat.h>

#include <stdexcept>

#include "tests/kit/files.h"

#ifndef CHIPFEED_PATH
#error CHIPFEED_PATH must name the chipfeed program
#endif
#ifndef CHIPSIM_PATH
#error CHIPSIM_PATH must name the chipsim program
#endif

namespace kit {

std::string ChipfeedPath() { return CHIPFEED_PATH; }
std::string ChipsimPath() { return CHIPSIM_PATH; }

std::vector<std::uint32_t> MakeImage(const std::string& path, std::size_t count,
                                     const std::vector<std::string>& options, const std::string& chipsim) {
  std::vector<std::string> argv{chipsim, "--make-image", std::to_string(count), path};
  argv.insert(argv.end(), options.begin(), options.end());
  const RunResult made = Run(argv, 30);
  if (made.Status != 0) throw std::runtime_error("chipsim --make-image failed: " + made.Err);
  std::vector<std::uint32_t> longs = ReadImage(path);
  // ReadImage drops one to three trailing bytes, so a 21-byte file still passes as 5 longs; only a
  // whole-long difference throws here.
  if (longs.size() != count) {
    throw std::runtime_error("chipsim --make-image " + std::to_string(count) + " wrote " +
                             std::to_string(longs.size()) + " longs");
  }
  return longs;
}

pid_t ServeChip(const std::string& link, const std::vector<std::string>& options, const Redirect& out,
                const Redirect& err, const std::string& chipsim) {
  std::vector<std::string> argv{chipsim, "--link", link};
  argv.insert(argv.end(), options.begin(), options.end());
  // chipsim makes the link once the chip is ready.
  return StartUntil(Program(argv, out, err), [&] {
    struct stat st {};
    // lstat tests the link itself, so readiness does not depend on what the link points to.
    return lstat(link.c_str(), &st) == 0;
  });
}

std::vector<std::string> UnderChip(const std::string& link, const std::string& record,
                                   const std::vector<std::string>& options, const std::vector<std::string>& command) {
  std::vector<std::string> argv{ChipsimPath(), "--link", link, "--record", record};
  argv.insert(argv.end(), options.begin(), options.end());
  // "--" ends chipsim's own options, so chipfeed's flags such as -d are passed to chipfeed
  // instead.
  argv.push_back("--");
  argv.insert(argv.end(), command.begin(), command.end());
  return argv;
}

Outcome RunUnderChip(const std::string& dir, const std::vector<std::string>& options,
                     const std::vector<std::string>& chipfeedArgs, double timeoutSeconds) {
  Outcome outcome;
  outcome.Port = dir + "/port";
  const std::string record = dir + "/record.json";
  std::vector<std::string> command{ChipfeedPath(), "-d", "{port}"};
  command.insert(command.end(), chipfeedArgs.begin(), chipfeedArgs.end());
  outcome.Run = Run(UnderChip(outcome.Port, record, options, command), timeoutSeconds);
  // A time-out throws with chipfeed's output before any attempt to read the record.
  if (outcome.Run.TimedOut) {
    throw std::runtime_error("chipfeed did not end within " + std::to_string(timeoutSeconds) + " s; its output:\n" +
                             outcome.Run.Out);
  }
  outcome.Record = ReadRecord(record);
  return outcome;
}

}  // namespace kit
