// The programs under test as this build made them, and the simulated chip
// around a run: its images, its serving form and its run form.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/kit/process.h"
#include "tests/kit/record.h"

namespace kit {

std::string ChipfeedPath();
std::string ChipsimPath();

// chipsim --make-image COUNT PATH OPTIONS: a program image the chip checks
// and launches. Returns its longs; throws std::runtime_error when chipsim
// fails or the file does not hold COUNT longs.
std::vector<std::uint32_t> MakeImage(const std::string& path, std::size_t count,
                                     const std::vector<std::string>& options = {},
                                     const std::string& chipsim = ChipsimPath());

// chipsim --link LINK OPTIONS: a chip serving on LINK until it is stopped
// (kit::Stop; it then writes its record and removes the link). Returns once
// the link is there; throws std::runtime_error when it does not come.
pid_t ServeChip(const std::string& link, const std::vector<std::string>& options, const Redirect& out = NullStream(),
                const Redirect& err = NullStream(), const std::string& chipsim = ChipsimPath());

// The argv of chipsim's run form: chipsim --link LINK --record RECORD
// OPTIONS -- COMMAND, where "{port}" in COMMAND stands for the link.
std::vector<std::string> UnderChip(const std::string& link, const std::string& record,
                                   const std::vector<std::string>& options, const std::vector<std::string>& command);

// One run of chipfeed against a chip of its own: chipsim's run form with the
// link DIR/port and the record DIR/record.json, and chipfeed -d {port} ARGS.
struct Outcome {
  RunResult Run;
  Json Record;
  std::string Port;
};
// Throws std::runtime_error when the run does not end within timeoutSeconds
// (with its output) or the record cannot be read.
Outcome RunUnderChip(const std::string& dir, const std::vector<std::string>& options,
                     const std::vector<std::string>& chipfeedArgs, double timeoutSeconds = 120);

}  // namespace kit
