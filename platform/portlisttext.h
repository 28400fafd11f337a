// portlisttext: the lines of the port listing (portlist.h), the same on
// every platform: what a port's line holds, how it is made printable, and
// the natural order of the lines.
//
// This header includes no platform header.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace portlisttext {

// One port: the name to give to -d, and what else is known about it, as
// (label, value) pairs in the order they are printed. A pair whose value
// is empty is not known and is left out.
struct TPort {
  std::string Name;
  std::vector<std::pair<std::string, std::string>> Details;
};

// Text as a system file gives it, without its line end: sysfs ends every
// attribute with a newline, and the end of a file written elsewhere may
// carry a CR as well.
inline std::string TrimLineEnd(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == '\r')) Text.pop_back();
  return Text;
}

namespace detail {

// The length of the well-formed UTF-8 sequence at Text[At], whose first
// byte is 0x80 or above; 0 when it is not one (a stray continuation byte, an
// overlong form, a surrogate, a code point above U+10FFFF, a cut sequence).
inline size_t Utf8SequenceLength(std::string_view Text, size_t At) {
  const auto byte = [&](size_t I) { return static_cast<unsigned char>(Text[I]); };
  const unsigned char lead = byte(At);
  size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (At + length > Text.size()) return 0;
  if (byte(At + 1) < low || byte(At + 1) > high) return 0;
  for (size_t i = 2; i < length; ++i)
    if (byte(At + i) < 0x80 || byte(At + i) > 0xBF) return 0;
  return length;
}

inline bool IsDigit(char C) { return C >= '0' && C <= '9'; }

}  // namespace detail

// Text that is safe to write to a terminal: every control character (C0,
// DEL, and the C1 range U+0080..U+009F, which some terminals take as the
// start of an escape sequence too) and every byte that is not part of
// well-formed UTF-8 becomes '?'. Everything else, other scripts included,
// stays as it is.
inline std::string Printable(std::string_view Text) {
  std::string out;
  out.reserve(Text.size());
  for (size_t i = 0; i < Text.size();) {
    const auto c = static_cast<unsigned char>(Text[i]);
    if (c < 0x80) {
      out += c < 0x20 || c == 0x7F ? '?' : Text[i];
      ++i;
      continue;
    }
    const size_t length = detail::Utf8SequenceLength(Text, i);
    if (length == 0) {
      out += '?';
      ++i;
    } else if (c == 0xC2 && static_cast<unsigned char>(Text[i + 1]) < 0xA0) {
      out += '?';  // a C1 control
      i += length;
    } else {
      out.append(Text.substr(i, length));
      i += length;
    }
  }
  return out;
}

// Natural order: runs of digits compare as the numbers they write (ttyS2
// before ttyS10, COM9 before COM10), everything else byte by byte (ttyACM0
// before ttyUSB0). Of two equal numbers the one with fewer leading zeros
// comes first, so that no two different names are taken for equal.
inline bool NaturalLess(std::string_view A, std::string_view B) {
  size_t i = 0, j = 0;
  while (i < A.size() && j < B.size()) {
    if (!detail::IsDigit(A[i]) || !detail::IsDigit(B[j])) {
      if (A[i] != B[j]) return static_cast<unsigned char>(A[i]) < static_cast<unsigned char>(B[j]);
      ++i;
      ++j;
      continue;
    }
    size_t aEnd = i, bEnd = j;
    while (aEnd < A.size() && detail::IsDigit(A[aEnd])) ++aEnd;
    while (bEnd < B.size() && detail::IsDigit(B[bEnd])) ++bEnd;
    size_t aFrom = i, bFrom = j;  // the first significant digit (the last one for a 0)
    while (aFrom + 1 < aEnd && A[aFrom] == '0') ++aFrom;
    while (bFrom + 1 < bEnd && B[bFrom] == '0') ++bFrom;
    const std::string_view aNumber = A.substr(aFrom, aEnd - aFrom), bNumber = B.substr(bFrom, bEnd - bFrom);
    if (aNumber.size() != bNumber.size()) return aNumber.size() < bNumber.size();
    if (aNumber != bNumber) return aNumber < bNumber;
    if (aEnd - i != bEnd - j) return aEnd - i < bEnd - j;
    i = aEnd;
    j = bEnd;
  }
  return A.size() - i < B.size() - j;
}

// The printed lines: each port's name, then each known detail as "label
// value", separated by two blanks, made printable; in the natural order of
// the names.
inline std::vector<std::string> PortLines(std::vector<TPort> Ports) {
  std::sort(Ports.begin(), Ports.end(), [](const TPort& A, const TPort& B) { return NaturalLess(A.Name, B.Name); });
  std::vector<std::string> lines;
  lines.reserve(Ports.size());
  for (const TPort& port : Ports) {
    std::string line = port.Name;
    for (const auto& [label, value] : port.Details)
      if (!value.empty()) line += "  " + label + " " + value;
    lines.push_back(Printable(line));
  }
  return lines;
}

}  // namespace portlisttext
