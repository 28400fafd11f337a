// pasm: a small assembler for the chip's cog instructions, evaluated by the
// compiler. Each builder returns the 32-bit word of one instruction, so that
// a program written with them is plain readable source and its longs exist
// at build time.
//
// An instruction word:
//   31:26 opcode   25 Z (write Z)   24 C (write C)   23 R (write result)
//   22 I (S is a 9-bit immediate)   21:18 condition   17:9 D   8:0 S
// The condition has one bit per combination of the flags (bit 0 for C=0 Z=0,
// bit 1 for C=0 Z=1, bit 2 for C=1 Z=0, bit 3 for C=1 Z=1); the instruction
// runs when the bit for the flags of the moment is set.
//
// Several mnemonics share an opcode and differ only in R: cmp is sub without
// a result, test is and without one, jmp is jmpret without one, and each
// write to the hub is the read without one.
//
// A program is written as a function over an Assembly: Emit places the next
// word, Label marks the next address, At gives a label's address. Assemble
// runs the function twice: the first pass finds every label, the second
// writes the words with the addresses known, so a jump may go forward.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pasm {

// ---- Operands ----

// A cog register (its address, 0..511) or a 9-bit immediate (#value).
struct Source {
  uint32_t Value = 0;
  bool Immediate = false;
};
constexpr Source Reg(uint32_t Address) { return Source{Address & 0x1FF, false}; }
constexpr Source Imm(uint32_t Value) { return Source{Value & 0x1FF, true}; }

// The special registers.
constexpr uint32_t PAR = 0x1F0;
constexpr uint32_t CNT = 0x1F1;
constexpr uint32_t INA = 0x1F2;
constexpr uint32_t OUTA = 0x1F4;
constexpr uint32_t DIRA = 0x1F6;

// What an instruction writes besides (or instead of) its usual result.
enum Effect : uint32_t {
  Plain = 0,
  WZ = 1u << 25,  // write Z
  WC = 1u << 24,  // write C
  WR = 1u << 23,  // write the result (for the mnemonics that have none)
  NR = 1u << 31,  // do not write the result (taken away from R, never an instruction bit)
};
constexpr Effect operator|(Effect A, Effect B) { return static_cast<Effect>(static_cast<uint32_t>(A) | B); }

// Conditions.
enum Condition : uint32_t {
  IfNever = 0x0,
  IfNcAndNz = 0x1,
  IfNcAndZ = 0x2,
  IfNc = 0x3,
  IfCAndNz = 0x4,
  IfNz = 0x5,
  IfCNeZ = 0x6,
  IfNcOrNz = 0x7,
  IfCAndZ = 0x8,
  IfCEqZ = 0x9,
  IfZ = 0xA,
  IfNcOrZ = 0xB,
  IfC = 0xC,
  IfCOrNz = 0xD,
  IfCOrZ = 0xE,
  Always = 0xF,
};

// ---- The encoding ----

namespace opcode {
constexpr uint32_t RdByte = 0x00, RdWord = 0x01, RdLong = 0x02, HubOp = 0x03;
constexpr uint32_t Ror = 0x08, Rol = 0x09, Shr = 0x0A, Shl = 0x0B, Rcr = 0x0C, Rcl = 0x0D, Sar = 0x0E;
constexpr uint32_t Min = 0x12, Max = 0x13, Movs = 0x14, Movd = 0x15, Movi = 0x16, JmpRet = 0x17;
constexpr uint32_t And = 0x18, AndN = 0x19, Or = 0x1A, Xor = 0x1B;
constexpr uint32_t MuxC = 0x1C, MuxNC = 0x1D, MuxZ = 0x1E, MuxNZ = 0x1F;
constexpr uint32_t Add = 0x20, Sub = 0x21, Mov = 0x28, Neg = 0x29, AddX = 0x32, SubX = 0x33, CmpSub = 0x38;
constexpr uint32_t Djnz = 0x39, Tjnz = 0x3A, Tjz = 0x3B, WaitPeq = 0x3C, WaitPne = 0x3D, WaitCnt = 0x3E;
}  // namespace opcode

// The hub operations, selected by the immediate source of HubOp.
constexpr uint32_t HubClkSet = 0, HubCogId = 1, HubCogInit = 2, HubCogStop = 3;

// One instruction: Result says whether the mnemonic writes its result by
// default; the effects may add WZ, WC and WR or take the result away (NR).
constexpr uint32_t Encode(uint32_t Opcode, bool Result, uint32_t D, Source S, Effect Effects) {
  uint32_t word = (Opcode & 0x3F) << 26;
  word |= static_cast<uint32_t>(Effects) & (WZ | WC);
  const bool writes = (Result || (Effects & WR)) && !(Effects & NR);
  if (writes) word |= WR;
  if (S.Immediate) word |= 1u << 22;
  word |= static_cast<uint32_t>(Always) << 18;
  word |= (D & 0x1FF) << 9;
  word |= S.Value & 0x1FF;
  return word;
}

// The same instruction run only under Cond.
constexpr uint32_t If(Condition Cond, uint32_t Word) { return (Word & ~(0xFu << 18)) | (static_cast<uint32_t>(Cond) << 18); }

// ---- The instructions ----
// D is a register address; S a register (Reg) or an immediate (Imm).

constexpr uint32_t RdByte(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::RdByte, true, D, S, E); }
constexpr uint32_t RdWord(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::RdWord, true, D, S, E); }
constexpr uint32_t RdLong(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::RdLong, true, D, S, E); }
constexpr uint32_t WrByte(uint32_t D, Source S) { return Encode(opcode::RdByte, false, D, S, Plain); }
constexpr uint32_t WrWord(uint32_t D, Source S) { return Encode(opcode::RdWord, false, D, S, Plain); }
constexpr uint32_t WrLong(uint32_t D, Source S) { return Encode(opcode::RdLong, false, D, S, Plain); }
// clkset D: the clock register := D's low byte.
constexpr uint32_t ClkSet(uint32_t D) { return Encode(opcode::HubOp, false, D, Imm(HubClkSet), Plain); }
// cogid D: D := this cog's id.
constexpr uint32_t CogId(uint32_t D) { return Encode(opcode::HubOp, true, D, Imm(HubCogId), Plain); }
// coginit D: starts a cog as D says (PAR >> 2 in 31:18, code address >> 2
// in 17:4, bit 3 any free cog, else the id in 2:0). With WR the id of the
// cog started goes to D, and C tells that none was free.
constexpr uint32_t CogInit(uint32_t D, Effect E = Plain) { return Encode(opcode::HubOp, false, D, Imm(HubCogInit), E); }
constexpr uint32_t CogStop(uint32_t D) { return Encode(opcode::HubOp, false, D, Imm(HubCogStop), Plain); }

constexpr uint32_t Ror(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Ror, true, D, S, E); }
constexpr uint32_t Rol(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Rol, true, D, S, E); }
constexpr uint32_t Shr(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Shr, true, D, S, E); }
constexpr uint32_t Shl(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Shl, true, D, S, E); }
constexpr uint32_t Rcr(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Rcr, true, D, S, E); }
constexpr uint32_t Rcl(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Rcl, true, D, S, E); }
constexpr uint32_t Sar(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Sar, true, D, S, E); }
constexpr uint32_t Min(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Min, true, D, S, E); }
constexpr uint32_t Max(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Max, true, D, S, E); }
constexpr uint32_t Movs(uint32_t D, Source S) { return Encode(opcode::Movs, true, D, S, Plain); }
constexpr uint32_t Movd(uint32_t D, Source S) { return Encode(opcode::Movd, true, D, S, Plain); }
constexpr uint32_t Movi(uint32_t D, Source S) { return Encode(opcode::Movi, true, D, S, Plain); }
constexpr uint32_t And(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::And, true, D, S, E); }
constexpr uint32_t AndN(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::AndN, true, D, S, E); }
constexpr uint32_t Or(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Or, true, D, S, E); }
constexpr uint32_t Xor(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Xor, true, D, S, E); }
constexpr uint32_t Test(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::And, false, D, S, E); }
constexpr uint32_t TestN(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::AndN, false, D, S, E); }
constexpr uint32_t MuxC(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::MuxC, true, D, S, E); }
constexpr uint32_t MuxNC(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::MuxNC, true, D, S, E); }
constexpr uint32_t MuxZ(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::MuxZ, true, D, S, E); }
constexpr uint32_t MuxNZ(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::MuxNZ, true, D, S, E); }
constexpr uint32_t Add(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Add, true, D, S, E); }
constexpr uint32_t Sub(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Sub, true, D, S, E); }
constexpr uint32_t Cmp(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Sub, false, D, S, E); }
constexpr uint32_t AddX(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::AddX, true, D, S, E); }
constexpr uint32_t SubX(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::SubX, true, D, S, E); }
constexpr uint32_t CmpSub(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::CmpSub, true, D, S, E); }
constexpr uint32_t Mov(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Mov, true, D, S, E); }
constexpr uint32_t Neg(uint32_t D, Source S, Effect E = Plain) { return Encode(opcode::Neg, true, D, S, E); }
// djnz D,#target: D := D - 1, and a jump to the target unless it became 0.
constexpr uint32_t Djnz(uint32_t D, uint32_t Target, Effect E = Plain) { return Encode(opcode::Djnz, true, D, Imm(Target), E); }
constexpr uint32_t Tjnz(uint32_t D, uint32_t Target) { return Encode(opcode::Tjnz, false, D, Imm(Target), Plain); }
constexpr uint32_t Tjz(uint32_t D, uint32_t Target) { return Encode(opcode::Tjz, false, D, Imm(Target), Plain); }
// jmp #target, or jmp register (to the address it holds).
constexpr uint32_t Jmp(uint32_t Target) { return Encode(opcode::JmpRet, false, 0, Imm(Target), Plain); }
constexpr uint32_t JmpTo(uint32_t Register) { return Encode(opcode::JmpRet, false, 0, Reg(Register), Plain); }
// call #routine: the return address goes into the S field of the routine's
// return instruction at ReturnAt (a Ret()), then the jump.
constexpr uint32_t Call(uint32_t ReturnAt, uint32_t Routine) { return Encode(opcode::JmpRet, true, ReturnAt, Imm(Routine), Plain); }
// ret: a jump whose target the call has written in.
constexpr uint32_t Ret() { return Jmp(0); }
constexpr uint32_t Nop() { return 0; }
// waitcnt D,S: waits until CNT equals D, then D := D + S.
constexpr uint32_t WaitCnt(uint32_t D, Source S) { return Encode(opcode::WaitCnt, true, D, S, Plain); }
// waitpeq D,S: waits until INA & S equals D; waitpne: while it does.
constexpr uint32_t WaitPeq(uint32_t D, Source S) { return Encode(opcode::WaitPeq, false, D, S, Plain); }
constexpr uint32_t WaitPne(uint32_t D, Source S) { return Encode(opcode::WaitPne, false, D, S, Plain); }

// ---- Programs ----

// The words of a program being written, and the addresses of its labels.
template <std::size_t MaxLongs, std::size_t MaxLabels>
struct Assembly {
  std::array<uint32_t, MaxLongs> Code{};
  std::size_t Size = 0;
  std::array<uint32_t, MaxLabels> Labels{};      // the addresses of this pass
  std::array<uint32_t, MaxLabels> Known{};       // the addresses found by the first pass
  std::array<bool, MaxLabels> Placed{};
  std::size_t Reserved = 0;                      // registers placed after the code, not in it
  bool Overflow = false;
};

template <std::size_t L, std::size_t N>
constexpr void Emit(Assembly<L, N>& A, uint32_t Word) {
  if (A.Size < L) {
    A.Code[A.Size] = Word;
  } else {
    A.Overflow = true;
  }
  ++A.Size;
}

// Marks the next address as the label's.
template <std::size_t L, std::size_t N>
constexpr void Label(Assembly<L, N>& A, std::size_t Id) {
  A.Labels[Id] = static_cast<uint32_t>(A.Size);
  A.Placed[Id] = true;
}

// Marks a register after the last word, outside the code: a cog finds it
// zero when the hub RAM after the program is (the boot ROM clears it).
template <std::size_t L, std::size_t N>
constexpr void Reserve(Assembly<L, N>& A, std::size_t Id) {
  A.Labels[Id] = static_cast<uint32_t>(A.Size + A.Reserved);
  A.Placed[Id] = true;
  ++A.Reserved;
}

// A label's address: known in the second pass, 0 in the first.
template <std::size_t L, std::size_t N>
constexpr uint32_t At(const Assembly<L, N>& A, std::size_t Id) {
  return A.Placed[Id] ? A.Labels[Id] : A.Known[Id];
}

// Runs Program over an Assembly twice, and returns the second: Program
// must place the same words (in number) in both passes.
template <std::size_t L, std::size_t N, typename TProgram>
constexpr Assembly<L, N> Assemble(TProgram Program) {
  Assembly<L, N> first{};
  Program(first);
  Assembly<L, N> second{};
  second.Known = first.Labels;
  Program(second);
  return second;
}

}  // namespace pasm
