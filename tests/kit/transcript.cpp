/*
 * Builds the expected output of chipfeed runs as lists of Line values and compares a real output
 * with them. The small builders (Exact, Matching, Exactly, Append) feed the run builders:
 * StartAndListing, Detection and Download chain into GoodRun, while AbortWith, IoErrorReport and
 * RefusedImageRun end their lines with a Report line. CompareOutput walks the expected lines and
 * the output lines with one cursor each. When it reaches a Report line it hands the rest of the
 * output to ParseReport and ReportMismatch from report.h, then requires that nothing follows and
 * that the text ends with the line end.
 */
#include "tests/kit/transcript.h"

#include <cstdio>
#include <regex>
#include <sstream>

#include "tests/kit/lines.h"
#include "tests/kit/report.h"

namespace kit {

namespace {

// The line that stands for the failure report ending the output.
Line ReportOf(const std::string& type, const std::string& message) {
  Line line;
  line.How = Line::Report;
  line.Text = type;
  line.Message = message;
  return line;
}

// regex_match needs the whole line to match, not just a part of it, and the expression is compiled
// again on each call. Report lines never get here, because CompareOutput handles them before
// matching.
bool LineMatches(const Line& want, const std::string& got) {
  if (want.How == Line::Pattern) return std::regex_match(got, std::regex(want.Text));
  return want.Text == got;
}

// Used only in failure messages; a Report line shows its type and message as they would appear on
// the report's second line.
std::string Describe(const Line& want) {
  if (want.How == Line::Pattern) return "a line matching /" + want.Text + "/";
  if (want.How == Line::Report) return "the report of " + want.Text + " : " + want.Message;
  return "\"" + want.Text + "\"";
}

}  // namespace

// "%05X" pads to at least five upper-case hex digits, so long 77 at index 3 gives "3 0004D".
// Larger values print more digits; the 16-byte buffer fits all eight digits of a uint32 and the
// terminator.
std::vector<std::string> ListingLines(const std::vector<std::uint32_t>& longs) {
  std::vector<std::string> lines;
  char hex[16];
  for (std::size_t i = 0; i < longs.size(); ++i) {
    std::snprintf(hex, sizeof hex, "%05X", longs[i]);
    lines.push_back(std::to_string(i) + " " + hex);
  }
  return lines;
}

// Both the index and the value are written in decimal here, unlike the listing: 77 at index 3
// gives " i :3 Buffer[i] :77".
std::vector<std::string> SentLines(const std::vector<std::uint32_t>& longs) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < longs.size(); ++i) {
    lines.push_back(" i :" + std::to_string(i) + " Buffer[i] :" + std::to_string(longs[i]));
  }
  return lines;
}

Line Exact(const std::string& text) {
  Line line;
  line.Text = text;
  return line;
}

Line Matching(const std::string& regex, bool repeat) {
  Line line;
  line.How = Line::Pattern;
  line.Text = regex;
  line.Repeat = repeat;
  return line;
}

Lines Exactly(const std::vector<std::string>& texts) {
  Lines lines;
  for (const std::string& text : texts) lines.push_back(Exact(text));
  return lines;
}

void Append(Lines& lines, const Lines& more) { lines.insert(lines.end(), more.begin(), more.end()); }

Lines StartAndListing(const std::string& image, const std::string& port, int mode,
                      const std::vector<std::uint32_t>& longs) {
  // n appears twice: after "File size : " and directly after "file read" with no blank, as in
  // "file read5".
  const std::string n = std::to_string(longs.size());
  Lines lines = Exactly({"Test Reset Pin 10",
                         "chipfeed will send : " + image + " to " + port + " in Mode " + std::to_string(mode),
                         " resetpin : -", "File size : " + n, "file read" + n});
  Append(lines, Exactly(ListingLines(longs)));
  return lines;
}

Lines Detection(const std::string& port, int version) {
  return Exactly({"reset DTR", "reset DTR", "Hardware version " + std::to_string(version) + " found on " + port + "."});
}

Lines Download(int mode, const std::vector<std::uint32_t>& longs, int captions) {
  Lines lines = Exactly({"reset DTR", "Loading RAM", "Buffer length : " + std::to_string(longs.size())});
  Append(lines, Exactly(SentLines(longs)));
  std::vector<std::string> all{"Verifying RAM"};
  if (mode > 1) {
    all.push_back("Programming EEPROM");
    all.push_back("Verifying EEPROM");
  }
  // A negative captions value expects every caption of the mode. The loop also stops at
  // all.size(), so captions 2 in mode 1 still yields only "Verifying RAM".
  const std::size_t count = captions < 0 ? all.size() : static_cast<std::size_t>(captions);
  for (std::size_t i = 0; i < count && i < all.size(); ++i) lines.push_back(Exact(all[i]));
  return lines;
}

Lines GoodRun(const std::string& image, const std::string& port, int mode, const std::vector<std::uint32_t>& longs,
              int version) {
  Lines lines = StartAndListing(image, port, mode, longs);
  Append(lines, Detection(port, version));
  Append(lines, Download(mode, longs));
  return lines;
}

Lines AbortWith(const Line& reason) {
  // The Report line must stay last, because CompareOutput rejects a Report that is followed by any
  // other expected line.
  return {reason, Exact("Program aborted"), ReportOf("EAbort", "Operation aborted")};
}

Lines AbortWith(const std::string& reason) { return AbortWith(Exact(reason)); }

Lines IoErrorReport(const std::string& message) {
  return {ReportOf("EInOutError", message)};
}

std::string CompareOutput(const std::string& output, const Lines& expected, const std::string& lineEnd) {
  const std::vector<std::string> got = SplitLines(output, lineEnd);
  // Shows up to three lines before output line g and three after it; g = 1 prints got[0] to
  // got[4].
  auto around = [&](std::size_t g) {
    std::ostringstream text;
    text << "\n--- output near there:\n";
    for (std::size_t k = g >= 3 ? g - 3 : 0; k < got.size() && k < g + 4; ++k) text << got[k] << "\n";
    return text.str();
  };
  std::size_t g = 0;
  for (std::size_t e = 0; e < expected.size(); ++e) {
    const Line& want = expected[e];
    if (want.How == Line::Report) {
      // The report ends the output: it is taken apart as a whole.
      if (e + 1 != expected.size()) return "expected line " + std::to_string(e + 1) + ": a report must come last";
      // ParseReport from g takes everything left in the output as one report, so any output after
      // it is already reported as a problem. Setting g to got.size() then lets the final check
      // pass.
      const std::string wrong = ReportMismatch(ParseReport(got, g), want.Text, want.Message);
      if (!wrong.empty()) return "output line " + std::to_string(g + 1) + ": " + wrong + around(g);
      g = got.size();
      break;
    }
    if (g >= got.size() || !LineMatches(want, got[g])) {
      return "output line " + std::to_string(g + 1) + " (expected line " + std::to_string(e + 1) + "): expected " +
             Describe(want) + ", got " + (g < got.size() ? "\"" + got[g] + "\"" : "end of output") + around(g);
    }
    // A Repeat line takes its first match and then every following line that matches. A later
    // expected line that the same pattern also matches gets swallowed here.
    ++g;
    if (want.Repeat) {
      while (g < got.size() && LineMatches(want, got[g])) ++g;
    }
  }
  if (g < got.size()) return "unexpected output from line " + std::to_string(g + 1) + ": \"" + got[g] + "\"";
  // Checks the raw text, so an output whose last line has no terminator fails even when every line
  // matched. An empty output passes.
  if (!output.empty() && !output.ends_with(lineEnd)) return "the last line has no line end";
  return "";
}

const std::vector<RefusedImage>& RefusedImages() {
  // Built once, on the first call. The count is the number of whole longs, the bytes divided by
  // four and rounded down: three bytes give "0", and 8194 * 4 + 2 bytes give "8194".
  static const std::vector<RefusedImage> images = {
      {"empty.bin", "", "0", "Image file is empty"},
      {"three.bin", "\x01\x02\x03", "0", "Image file is empty"},
      {"toolarge.bin", std::string(8193 * 4, '\x11'), "8193", "Image file too large"},
      {"fartoolarge.bin", std::string(8194 * 4 + 2, '\x5A'), "8194", "Image file too large"},
  };
  return images;
}

Lines RefusedImageRun(const RefusedImage& image, const std::string& path, const std::string& port, int mode) {
  // No "file read" line and no listing come before the report: the refusal follows the size line
  // directly.
  Lines lines = Exactly({"Test Reset Pin 10",
                         "chipfeed will send : " + path + " to " + port + " in Mode " + std::to_string(mode),
                         " resetpin : -", std::string("File size : ") + image.Longs});
  Append(lines, IoErrorReport(image.Message));
  return lines;
}

}  // namespace kit

