// The failure report that ends every failed run, taken apart:
//
//   An unhandled exception occurred at $0000A1B2 :
//   EAbort : Operation aborted
//     $0000A1B2
//   (an empty line)
//
// Inline, so that the unit tests of the report's writer can use it without
// linking the kit.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "tests/kit/lines.h"

namespace kit {

struct Report {
  std::string At;       // the address of the first line: eight upper-case hexadecimal digits
  std::string Type;     // "EAbort", "EInOutError"
  std::string Message;  // "Operation aborted", "File not found"
  std::vector<std::string> Addresses;  // the digits of each address line, in order
  std::string Problem;  // "" when the lines are one whole report; otherwise the first thing wrong
};

namespace report_detail {

inline const std::string FirstLineHead = "An unhandled exception occurred at $";

// The eight upper-case hexadecimal digits at text[at..], or "".
inline std::string Hex8At(const std::string& text, std::size_t at) {
  if (text.size() < at + 8) return "";
  const std::string digits = text.substr(at, 8);
  for (char c : digits) {
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return "";
  }
  return digits;
}

// "An unhandled exception occurred at $XXXXXXXX :" gives XXXXXXXX, anything else "".
inline std::string FirstLineAddress(const std::string& line) {
  if (line.size() != FirstLineHead.size() + 8 + 2 || !line.starts_with(FirstLineHead) || !line.ends_with(" :")) {
    return "";
  }
  return Hex8At(line, FirstLineHead.size());
}

// "  $XXXXXXXX" gives XXXXXXXX, anything else "".
inline std::string AddressLineAddress(const std::string& line) {
  if (line.size() != 11 || !line.starts_with("  $")) return "";
  return Hex8At(line, 3);
}

}  // namespace report_detail

// The index of the last line that opens a report, or lines.size() when none does.
inline std::size_t FindReport(const std::vector<std::string>& lines) {
  for (std::size_t i = lines.size(); i-- > 0;) {
    if (!report_detail::FirstLineAddress(lines[i]).empty()) return i;
  }
  return lines.size();
}

// Takes lines[first..] as one whole report: the first line, "Type : message",
// one or more address lines, an empty line, and nothing after it.
inline Report ParseReport(const std::vector<std::string>& lines, std::size_t first = 0) {
  using namespace report_detail;
  Report r;
  if (first >= lines.size()) {
    r.Problem = "no report";
    return r;
  }
  r.At = FirstLineAddress(lines[first]);
  if (r.At.empty()) {
    r.Problem = "not the report's first line: \"" + lines[first] + "\"";
    return r;
  }
  if (first + 1 >= lines.size()) {
    r.Problem = "the report ends after its first line";
    return r;
  }
  const std::string& failure = lines[first + 1];
  const std::size_t colon = failure.find(" : ");
  if (colon == std::string::npos || colon == 0 || failure.substr(0, colon).find(' ') != std::string::npos) {
    r.Problem = "not a \"Type : message\" line: \"" + failure + "\"";
    return r;
  }
  r.Type = failure.substr(0, colon);
  r.Message = failure.substr(colon + 3);
  std::size_t i = first + 2;
  for (; i < lines.size() && !AddressLineAddress(lines[i]).empty(); ++i) r.Addresses.push_back(AddressLineAddress(lines[i]));
  if (r.Addresses.empty()) {
    r.Problem = "no address line" + std::string(i < lines.size() ? ": \"" + lines[i] + "\"" : "");
  } else if (i >= lines.size()) {
    r.Problem = "no empty line after the address lines";
  } else if (!lines[i].empty()) {
    r.Problem = "not an address line nor the empty line: \"" + lines[i] + "\"";
  } else if (i + 1 < lines.size()) {
    r.Problem = "output after the report: \"" + lines[i + 1] + "\"";
  }
  return r;
}

// Takes a whole text as one report; its lines end with `lineEnd`.
inline Report ParseReport(const std::string& text, const std::string& lineEnd = "\n") {
  return ParseReport(SplitLines(text, lineEnd));
}

// What is wrong with `r` as the report of a failure of `type` with
// `message`, or "" when nothing is: a whole report, whose first address
// line shows the address of its first line. After the abort that address
// is the only one; an input/output error lists the callers after it.
inline std::string ReportMismatch(const Report& r, const std::string& type, const std::string& message) {
  if (!r.Problem.empty()) return r.Problem;
  if (r.Type != type || r.Message != message) {
    return "\"" + r.Type + " : " + r.Message + "\" where \"" + type + " : " + message + "\" was expected";
  }
  if (r.Addresses.front() != r.At) return "the first address line is not the first line's address $" + r.At;
  if (type == "EAbort" && r.Addresses.size() != 1) {
    return "the abort's report has " + std::to_string(r.Addresses.size()) + " address lines, not one";
  }
  return "";
}

}  // namespace kit
