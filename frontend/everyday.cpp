/*
 * Checks an image against the chip's boot loader before the chip is touched, words the verdict of
 * a good run, and picks hints for a failure. ImageFault rebuilds hub RAM from bootlink::Buffer and
 * bootlink::LongCount, so it means something only once the image has been loaded. HintsFor
 * searches the reason for fixed phrases in a fixed order and returns on the first match. It also
 * reads bootlink::LineRate to tell a raised rate from the default one.
 */
#include "frontend/everyday.h"

#include <algorithm>
#include <array>

#include "bootlink/bootlink.h"

namespace frontend {

namespace {

constexpr uint32_t RamBytes = 32768;
constexpr uint32_t HeaderBytes = 16;
constexpr uint32_t StartOfCode = 0x0010;    // the only pbase the loader starts
constexpr uint32_t StackMarker = 0xFFF9FFFF;  // the loader's two longs below dbase

// Hub RAM as the loader leaves it after taking the image: the image's bytes,
// least significant byte of each long first, then zeros, then the markers.
// A long goes to its address with the low two bits cleared; $8000 and up is
// ROM, where a write changes nothing.
std::array<uint8_t, RamBytes> LoadedRam() {
  std::array<uint8_t, RamBytes> ram{};
  const auto put = [&ram](uint32_t At, uint32_t Value) {
    for (uint32_t b = 0; b < 4; ++b) ram[At + b] = static_cast<uint8_t>(Value >> (8 * b));
  };
  // At most RamBytes / 4 = 8192 longs are copied, so put never writes past the 32 KB array.
  const uint32_t longs = static_cast<uint32_t>(std::min<int32_t>(bootlink::LongCount, RamBytes / 4));
  for (uint32_t i = 0; i < longs; ++i) put(4 * i, bootlink::Buffer[i]);
  // The word is read after the image is copied, so dbase is the image's own little-endian value at
  // $000A.
  const uint32_t dbase = ram[0x0A] | (ram[0x0B] << 8);
  for (uint32_t below : {8u, 4u}) {
    // The mask clears the low two bits and wraps to 16 bits. For dbase $0100 the markers land at
    // $00F8 and $00FC. For dbase 0 the address is $FFF8, which is ROM and is skipped.
    const uint32_t at = (dbase - below) & 0xFFFCu;
    if (at < RamBytes) put(at, StackMarker);
  }
  return ram;
}

std::string Tenths(uint64_t Microseconds) {
  // Rounds to the nearest tenth: 1,234,567 µs gives (1,234,567 + 50,000) / 100,000 = 12, shown as
  // "1.2", and 1,250,000 µs gives 13, shown as "1.3".
  const uint64_t tenths = (Microseconds + 50000) / 100000;
  return std::to_string(tenths / 10) + "." + std::to_string(tenths % 10);
}

bool Contains(const std::string& Text, const std::string& Part) { return Text.find(Part) != std::string::npos; }

}  // namespace

std::string ImageFault() {
  // Fewer than four longs cannot hold the header, so the RAM is not rebuilt.
  if (static_cast<uint32_t>(bootlink::LongCount) * 4 < HeaderBytes) return "shorter than its 16-byte header";
  const std::array<uint8_t, RamBytes> ram = LoadedRam();
  unsigned sum = 0;
  // Every byte of the rebuilt RAM counts, zero fill and markers included, but only the low byte of
  // the sum is tested.
  for (uint8_t byte : ram) sum += byte;
  if ((sum & 0xFFu) != 0) return "checksum is wrong";
  // pbase is the little-endian word at $0006.
  if ((ram[6] | (ram[7] << 8)) != StartOfCode) return "code does not start at $0010";
  return "";
}

std::string VerdictLine(int Mode, int32_t Longs, const std::string& Port, uint64_t ElapsedUs) {
  const std::string on = std::to_string(Longs) + " longs into ";
  const std::string where = " on " + Port + " in " + Tenths(ElapsedUs) + " s";
  // Any mode other than 2 or 3 is worded as a RAM load. For example, VerdictLine(2, 100, "COM1",
  // 1234567) gives "Programmed 100 longs into EEPROM on COM1 in 1.2 s; verified".
  switch (Mode) {
    case 2: return "Programmed " + on + "EEPROM" + where + "; verified";
    case 3: return "Programmed " + on + "EEPROM" + where + "; verified; program started";
    default: return "Loaded " + on + "RAM" + where + "; program started";
  }
}

std::vector<std::string> HintsFor(const std::string& Reason) {
  // Only a rate above the default changes the hints for a silent chip, a lost chip or corrupted
  // longs.
  const bool fast = bootlink::LineRate > bootlink::DefaultLineRate;
  if (Contains(Reason, "Permission denied"))
    return {"the port belongs to a group you are not in: sudo usermod -aG dialout \"$USER\", then log in again"};
  // Both phrases must appear before the port list is suggested.
  if (Contains(Reason, "Unable to open") && Contains(Reason, "No such file or directory"))
    return {"chipfeed -l lists the serial ports of this machine"};
  if (Contains(Reason, "Port in use"))
    return {"close the program that has the port open (a terminal program, another chipfeed), then try again"};
  if (Contains(Reason, "Unable to configure"))
    return {"the port cannot run at this line rate: try another -b, or leave -b out for 115200"};
  if (Contains(Reason, "No Propeller hardware found")) {
    std::vector<std::string> hints = {
        "check the chip's power, that TX and RX are crossed (host TX to chip RX), and the reset line (DTR, or -r PIN)"};
    hints.push_back(fast ? "the chip may not take this line rate: try a lower -b (230400 works with every chip)"
                         : "the chip's serial pins take 3.3 V levels: an RS-232 port needs a level shifter");
    return hints;
  }
  if (Contains(Reason, "Hardware lost")) {
    if (fast) return {"the chip may not keep up with this line rate: try a lower -b (230400 works with every chip)"};
    return {"check the cable and the chip's power: the chip stopped answering"};
  }
  if (Contains(Reason, "RAM checksum error")) {
    if (fast) return {"longs were corrupted on the line: try a lower -b (230400 works with every chip)"};
    return {"longs were corrupted on the line: check the cable, its length and the ground connection"};
  }
  // This broad match comes after the more specific phrases, so a reason that also names the EEPROM
  // keeps its earlier hint.
  if (Contains(Reason, "EEPROM"))
    return {"check the EEPROM on pins 28 (SCL) and 29 (SDA): a 24xx256 or larger, with its pull-up"};
  if (Contains(Reason, "not a program image"))
    return {"the chip's boot loader would not start this image: build it as a complete program (header and checksum)"};
  if (Contains(Reason, "Image file too large")) return {"an image holds at most 8,192 longs (32 KB, the chip's RAM)"};
  if (Contains(Reason, "Image file is empty")) return {"the image holds no whole long"};
  if (Contains(Reason, "Invalid line rate"))
    return {"the line rate is a whole number of bits per second from 300 to 4000000, for example -b 230400"};
  if (Contains(Reason, "Unknown argument") || Contains(Reason, "No valid command line"))
    return {"usage: chipfeed -d PORT [-p1|-p2|-p3] [-r PIN] [-b RATE] [-q] IMAGE (chipfeed -h for more)"};
  // A reason that matches no phrase gets no hint lines.
  return {};
}

}  // namespace frontend
