// The everyday face of chipfeed ("-q"): checks on the image before the chip
// is touched, the one-line verdict, and the hints that go with a failure.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frontend {

// Why the chip's boot loader would not start the image in bootlink::Buffer
// (bootlink::LongCount longs), as the rest of the line
// "FILE: not a program image (...)": "shorter than its 16-byte header",
// "checksum is wrong", "code does not start at $0010"; empty for an image
// the chip takes and starts.
//
// After loading n longs the loader zero-fills hub RAM up to 32 KB, writes
// $FFF9FFFF into the two longs below dbase (the word at $000A) and sums all
// 32,768 bytes: it takes the image only when the low byte of that sum is 0,
// and then starts it only when pbase (the word at $0006) is $0010. Otherwise
// it stops without a word, and the host would see a good download.
std::string ImageFault();

// The verdict of a good run: "Loaded N longs into RAM on PORT in T s;
// program started" (mode 1), "Programmed N longs into EEPROM on PORT in T s;
// verified" (mode 2), the same with "; program started" (mode 3), T being
// the whole run's time in tenths of a second.
std::string VerdictLine(int Mode, int32_t Longs, const std::string& Port, uint64_t ElapsedUs);

// At most two lines of what to try, for the reason of a failure.
std::vector<std::string> HintsFor(const std::string& Reason);

}  // namespace frontend
