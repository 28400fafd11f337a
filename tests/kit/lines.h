// Output split into lines. Inline, so that any test program can use it
// without linking the kit.
#pragma once

#include <string>
#include <vector>

namespace kit {

// Splits text at each `lineEnd`: "\n" for the Linux build's output, "\r\n"
// for the Windows build's. Only that exact line end splits, so a stray
// "\n" in Windows output stays inside its line and shows there. A last line
// without its line end is kept as it is (text.ends_with(lineEnd) tells).
inline std::vector<std::string> SplitLines(const std::string& text, const std::string& lineEnd = "\n") {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t end; (end = text.find(lineEnd, start)) != std::string::npos; start = end + lineEnd.size()) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// The lines, each followed by `lineEnd`.
inline std::string JoinLines(const std::vector<std::string>& lines, const std::string& lineEnd = "\n") {
  std::string text;
  for (const std::string& line : lines) text += line + lineEnd;
  return text;
}

}  // namespace kit
