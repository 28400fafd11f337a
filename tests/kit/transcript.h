// What chipfeed prints: the lines of a run built from what it was given,
// and a comparison of a whole output with them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// The loader's listing, one line per long: "3 0004D".
std::vector<std::string> ListingLines(const std::vector<std::uint32_t>& longs);
// The download's line for each long: " i :3 Buffer[i] :77".
std::vector<std::string> SentLines(const std::vector<std::uint32_t>& longs);

// One expected line: its exact text, a regular expression the whole line
// must match (Repeat: one or more such lines), or the failure report that
// must end the output (Text: its type, Message: its message).
struct Line {
  enum Kind { Literal, Pattern, Report } How = Literal;
  std::string Text;
  std::string Message;
  bool Repeat = false;
};
using Lines = std::vector<Line>;

Line Exact(const std::string& text);
Line Matching(const std::string& regex, bool repeat = false);
Lines Exactly(const std::vector<std::string>& texts);
void Append(Lines& lines, const Lines& more);

// "Test Reset Pin 10", the start lines, the file report and the listing.
Lines StartAndListing(const std::string& image, const std::string& port, int mode,
                      const std::vector<std::uint32_t>& longs);
// The detection contact: two resets and the version line.
Lines Detection(const std::string& port, int version);
// The download contact up to its last caption; `captions` limits how many
// acknowledgement captions are expected (-1: all of the mode's).
Lines Download(int mode, const std::vector<std::uint32_t>& longs, int captions = -1);
// The whole output of a run the chip accepts: the start lines and the
// listing, the detection and the download with every caption of the mode.
Lines GoodRun(const std::string& image, const std::string& port, int mode, const std::vector<std::uint32_t>& longs,
              int version = 1);
// A reason line, "Program aborted" and the abort's report.
Lines AbortWith(const Line& reason);
Lines AbortWith(const std::string& reason);
// The report of an uncaught input/output error.
Lines IoErrorReport(const std::string& message);

// Image files the chip cannot take, which chipfeed refuses right after its
// size line, before any contact: no whole long, or more longs than the
// chip's RAM holds. The same on every build.
struct RefusedImage {
  const char* Name;     // a file name for it
  std::string Bytes;    // the file's content
  const char* Longs;    // the count on its "File size : " line
  const char* Message;  // the EInOutError that refuses it
};
const std::vector<RefusedImage>& RefusedImages();
// The whole output of a run refused that way.
Lines RefusedImageRun(const RefusedImage& image, const std::string& path, const std::string& port, int mode);

// Compares a whole output, its lines ended with `lineEnd`, with the expected
// lines. Returns "" when they agree, otherwise the first difference with the
// output around it.
std::string CompareOutput(const std::string& output, const Lines& expected, const std::string& lineEnd = "\n");

}  // namespace kit
