// stage2: our own second stage for fast RAM loading ("-f"): a small program
// that the boot ROM loads and starts like any other, and that then takes the
// user's image at a high line rate with two cogs, checks it as the boot ROM
// would, and starts it as the boot ROM starts a program.
//
// The boot ROM's receiver needs about 29 chip clocks for each bit and 11
// bytes for each long; stage 2 takes plain 8N1 bytes at 16 clocks a bit or
// less. The host and stage 2 speak this protocol after the ROM's
// acknowledgement of stage 2's own download:
//
//  1. At the ROM's line rate, the host sends the calibration byte $80 (the
//     line low for 8 bit times: the start bit and seven 0 bits) every few
//     milliseconds until stage 2 answers. Stage 2 measures those 8 bit times
//     in its own clocks and answers them as two bytes, low byte first: the
//     host then knows the chip's clock (measured x rate / 8).
//  2. The host picks the fast rate, waits, switches its port to it and sends
//     $80 once more. Stage 2 measures the bit time again, now at the fast
//     rate; under 15 clocks a bit (rounded) it refuses and stops, else it
//     answers ready.
//  3. The image goes in blocks. Each cog takes every other long: cog A the
//     even ones, cog B the odd ones, so that each writes its long to hub RAM
//     while the other receives the next one. A block is, as longs on the
//     line: A's header, B's header, their complements (a header that came in
//     damaged stops both cogs before anything is written where it should not
//     be), 2 x P data longs, A's checksum, B's pad. A header is the hub
//     address of the cog's first long in its low 16 bits and the number of
//     longs per cog, P, in its high 16 bits; cog B's address is cog A's + 4,
//     and each cog writes its longs 8 bytes apart. A's checksum is the
//     32-bit sum of A's header and all 2P data longs. Cog A sums its own
//     longs as they come, reads cog B's back from hub RAM, and answers: ok,
//     or again (the host then sends the same block once more).
//  4. The last block has P = 0: A's header holds the image's length in
//     bytes, A's checksum the 32-bit sum of all the image's longs. Cog B
//     stops. Cog A checks that sum against the blocks it took, zero-fills RAM
//     beyond the image, writes $FFF9FFFF below dbase, checks the byte sum of
//     all 32 KB as the ROM does (from the blocks' own byte sums), checks
//     pbase, answers, and if all is right starts the program: the clock
//     register := clkmode & $F8, 400,000 clocks, the whole clkmode, and cog 0
//     restarted with the Spin interpreter.
//
// Every answer of steps 2 to 4 is one byte that is a single low run on the
// line (the start bit and the 0 bits after it), which a cog sends with two
// pin writes at any rate: ready and ok $F8, again and a bad image $80, a
// program that does not start at $0010 $FE, a refused rate $00.
#pragma once

#include <cstdint>
#include <vector>

namespace bootlink {

// Stage 2's answers.
constexpr uint8_t Stage2Ready = 0xF8;
constexpr uint8_t Stage2Ok = 0xF8;
constexpr uint8_t Stage2Again = 0x80;
constexpr uint8_t Stage2BadImage = 0x80;
constexpr uint8_t Stage2NotStarted = 0xFE;
constexpr uint8_t Stage2Refused = 0x00;
// The calibration byte: the line low for 8 bit times.
constexpr uint8_t Stage2Calibration = 0x80;
// Where stage 2's own code sits in hub RAM (and so in its image).
constexpr uint32_t Stage2CodeAddress = 0x0040;

// Stage 2's PASM, as the longs a cog loads.
const std::vector<uint32_t>& Stage2Code();

// Stage 2 as a program image for the boot ROM: the header ($0000-$000F:
// clkfreq, clkmode RCFAST, the checksum byte, pbase $0010, vbase, dbase,
// pcurr, dcurr), the object header and method entry ($0010, $0014), the
// Spin stub at $0018 that starts the PASM in cog 0 (coginit(0, $0040, 0)),
// and the PASM at $0040.
std::vector<uint32_t> Stage2Image();

}  // namespace bootlink
