// cogkit: what the cog emulator's tests and its benchmark share. Not part of
// chipsim.
//   - instruction words put together by hand from the instruction's fields
//     (opcode, ZCRI, condition, D, S), one helper per mnemonic used;
//   - the hand-encoded programs the tests run: UART receivers (one cog; two
//     cogs taking turns by long) and a UART transmitter;
//   - 8N1 serial frames on pin 31, and pin 30's changes decoded back to bytes.
#pragma once

#include "cogsim.h"

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace cogkit {

// ---- Instruction words ---------------------------------------------------------
// ZCRI: write Z, write C, write the result, S is immediate.
constexpr unsigned Wz = 8, Wc = 4, Wr = 2, Imm = 1;
// Conditions (bit C*2+Z set: execute).
constexpr unsigned IfAlways = 0xF, IfNever = 0x0, IfZ = 0xA, IfNz = 0x5, IfC = 0xC, IfNc = 0x3;

constexpr std::uint32_t Ins(unsigned opcode, unsigned zcri, unsigned d, unsigned s, unsigned cond = IfAlways) {
  return (opcode & 0x3Fu) << 26 | (zcri & 0xFu) << 22 | (cond & 0xFu) << 18 | (d & 0x1FFu) << 9 | (s & 0x1FFu);
}

namespace op {
constexpr unsigned Rdbyte = 0x00, Rdword = 0x01, Rdlong = 0x02, Hubop = 0x03;
constexpr unsigned Ror = 0x08, Rol = 0x09, Shr = 0x0A, Shl = 0x0B, Rcr = 0x0C, Rcl = 0x0D, Sar = 0x0E;
constexpr unsigned Min = 0x12, Max = 0x13, Movs = 0x14, Movd = 0x15, Movi = 0x16, Jmpret = 0x17;
constexpr unsigned And = 0x18, Andn = 0x19, Or = 0x1A, Xor = 0x1B;
constexpr unsigned Muxc = 0x1C, Muxnc = 0x1D, Muxz = 0x1E, Muxnz = 0x1F;
constexpr unsigned Add = 0x20, Sub = 0x21, Mov = 0x28, Neg = 0x29, Addx = 0x32, Subx = 0x33;
constexpr unsigned Cmpsub = 0x38, Djnz = 0x39, Tjnz = 0x3A, Tjz = 0x3B;
constexpr unsigned Waitpeq = 0x3C, Waitpne = 0x3D, Waitcnt = 0x3E;
}  // namespace op

// The mnemonics the programs use. `fx` adds Wz, Wc, Imm (or Wr); `cond` the condition.
constexpr std::uint32_t Mov(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Mov, Wr | fx, d, s, c); }
constexpr std::uint32_t Add(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Add, Wr | fx, d, s, c); }
constexpr std::uint32_t Sub(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Sub, Wr | fx, d, s, c); }
constexpr std::uint32_t And(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::And, Wr | fx, d, s, c); }
// test (and without R); not "Test", which a test body would take for the fixture class.
constexpr std::uint32_t TestAnd(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::And, fx, d, s, c); }
constexpr std::uint32_t Or(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Or, Wr | fx, d, s, c); }
constexpr std::uint32_t Xor(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Xor, Wr | fx, d, s, c); }
constexpr std::uint32_t Shr(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Shr, Wr | fx, d, s, c); }
constexpr std::uint32_t Shl(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Shl, Wr | fx, d, s, c); }
constexpr std::uint32_t Rcr(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rcr, Wr | fx, d, s, c); }
constexpr std::uint32_t Muxc(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Muxc, Wr | fx, d, s, c); }
constexpr std::uint32_t Muxz(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Muxz, Wr | fx, d, s, c); }
constexpr std::uint32_t Djnz(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Djnz, Wr | fx, d, s, c); }
constexpr std::uint32_t Jmp(unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Jmpret, fx, 0, s, c); }
constexpr std::uint32_t Waitcnt(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Waitcnt, Wr | fx, d, s, c); }
constexpr std::uint32_t Waitpeq(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Waitpeq, fx, d, s, c); }
constexpr std::uint32_t Waitpne(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Waitpne, fx, d, s, c); }
constexpr std::uint32_t Rdbyte(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rdbyte, Wr | fx, d, s, c); }
constexpr std::uint32_t Rdlong(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rdlong, Wr | fx, d, s, c); }
constexpr std::uint32_t Wrbyte(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rdbyte, fx, d, s, c); }
constexpr std::uint32_t Wrword(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rdword, fx, d, s, c); }
constexpr std::uint32_t Wrlong(unsigned d, unsigned s, unsigned fx = 0, unsigned c = IfAlways) { return Ins(op::Rdlong, fx, d, s, c); }
constexpr std::uint32_t Clkset(unsigned d) { return Ins(op::Hubop, Imm, d, 0); }
constexpr std::uint32_t Cogid(unsigned d) { return Ins(op::Hubop, Wr | Imm, d, 1); }
constexpr std::uint32_t Coginit(unsigned d, unsigned fx = 0) { return Ins(op::Hubop, Imm | fx, d, 2); }
constexpr std::uint32_t Cogstop(unsigned d) { return Ins(op::Hubop, Imm, d, 3); }
constexpr std::uint32_t JmpSelf(unsigned at) { return Jmp(at, Imm); }  // jmp #$ at `at`

// The D operand of coginit: PAR and the code address (long-aligned), and the
// cog id or, with `anyFree`, the lowest free cog.
constexpr std::uint32_t CoginitOperand(std::uint16_t par, std::uint16_t code, unsigned id, bool anyFree = false) {
  return std::uint32_t{par} >> 2 << 18 | (std::uint32_t{code} >> 2 & 0x3FFFu) << 4 | (anyFree ? 8u : (id & 7u));
}

// A cog image: `code` from $000, each (register, value) pair at its address,
// zeros elsewhere; 496 longs.
std::vector<std::uint32_t> Program(std::initializer_list<std::uint32_t> code,
                                   std::initializer_list<std::pair<unsigned, std::uint32_t>> registers = {});
// Writes longs into hub RAM from `address` on.
void Place(std::uint16_t address, const std::vector<std::uint32_t>& longs);

// ---- Serial --------------------------------------------------------------------
// Sends `bytes` on pin 31 as 8N1 frames (start bit 0, data bits LSB first, stop
// bit 1) from clock `start`, each bit `clocksPerBit` long (edges rounded to the
// nearest clock from the start of the stream), with `gapBits` of idle line after
// each frame. Returns the clock at which the last stop bit ends: the input is
// known up to the clock before it (Run(end - 1)) when more frames may follow.
// Throws std::logic_error when the emulator refuses a change (one not after
// the input it knows already).
std::uint64_t SendSerial(std::uint64_t start, double clocksPerBit, const std::vector<std::uint8_t>& bytes,
                         double gapBits = 0);
// The bytes in a list of pin 30's changes (the line idle high before the first),
// sampled in the middle of each bit; a frame whose stop bit is 0 ends the list.
std::vector<std::uint8_t> DecodeSerial(const std::vector<cogsim::PinChange>& changes, double clocksPerBit);

// ---- Programs ------------------------------------------------------------------
// A receiver in one cog: each byte on pin 31 stored at PAR, PAR+1, ...; for
// `bitClocks` of 50 and more, with any idle time between frames.
std::vector<std::uint32_t> ByteReceiver(unsigned bitClocks);

// A receiver in two cogs taking turns by long: the cog started with PAR = base
// takes longs 0, 2, 4, ... and stores them at base, base+8, ...; the cog started
// with PAR = base+4 skips the first long, then takes longs 1, 3, 5, ... to
// base+4, base+12, .... `base` is a multiple of $1000; the stores wrap within
// base .. base+$FFF. Each long is four frames sent back to back (the cogs time
// the other one's turn), `bitClocks` 20 and more.
std::vector<std::uint32_t> LongReceiverPair(unsigned bitClocks, std::uint16_t base);

// A transmitter: PAR points to a long count, then that many bytes; it sends
// them on pin 30 back to back at `bitClocks` (65 and more), then stops its cog.
std::vector<std::uint32_t> Transmitter(unsigned bitClocks);

}  // namespace cogkit
