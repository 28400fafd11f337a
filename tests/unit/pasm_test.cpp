// The assembler's words against words of the chip's own ROM code, and its
// two passes over a program with forward jumps.
#include "bootlink/pasm.h"

#include <gtest/gtest.h>

namespace {

using namespace pasm;

// Each case: the instruction as built, and the word the ROM holds for it
// (D and S of our choosing filled into the ROM word's fields).
struct WordCase {
  const char* Name;
  uint32_t Built;
  uint32_t Rom;
};

constexpr uint32_t D(uint32_t Word, uint32_t Register) { return Word | (Register << 9); }

TEST(Pasm, EncodingsAreTheChipsOwn) {
  const WordCase cases[] = {
      {"waitpeq d,s", WaitPeq(0x10, Reg(0x11)), D(0xF03C0000, 0x10) | 0x11},
      {"waitpne d,s", WaitPne(0x10, Reg(0x11)), D(0xF43C0000, 0x10) | 0x11},
      {"waitcnt d,s", WaitCnt(0x12, Reg(0x13)), D(0xF8BC0000, 0x12) | 0x13},
      {"mov d,cnt", Mov(0x14, Reg(CNT)), D(0xA0BC0000, 0x14) | 0x1F1},
      {"test d,ina wc", pasm::Test(0x15, Reg(INA), WC), D(0x613C0000, 0x15) | 0x1F2},
      {"rcr d,#1", Rcr(0x16, Imm(1)), D(0x30FC0000, 0x16) | 0x001},
      {"wrlong d,s", WrLong(0x17, Reg(0x18)), D(0x083C0000, 0x17) | 0x18},
      {"djnz d,#s", Djnz(0x19, 0x05), D(0xE4FC0000, 0x19) | 0x05},
  };
  for (const WordCase& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(c.Built, c.Rom) << std::hex << c.Built << " vs " << c.Rom;
  }
}

// The fields, one at a time: opcode, Z C R I, condition, D, S.
TEST(Pasm, FieldsLandWhereTheChipReadsThem) {
  EXPECT_EQ(Mov(0x1FF, Imm(0x1FF)), 0xA0FC0000u | (0x1FFu << 9) | 0x1FFu);
  EXPECT_EQ(Mov(1, Reg(2), WZ | WC), 0xA3BC0000u | (1u << 9) | 2u);
  EXPECT_EQ(Add(1, Imm(3), NR), 0x807C0000u | (1u << 9) | 3u) << "add without its result";
  EXPECT_EQ(Cmp(1, Reg(2), WR), 0x84BC0000u | (1u << 9) | 2u) << "cmp with a result is sub";
  EXPECT_EQ(Sub(1, Reg(2)), Cmp(1, Reg(2), WR));
  EXPECT_EQ(pasm::Test(1, Reg(2), WR), And(1, Reg(2)));
  EXPECT_EQ(WrLong(1, Reg(2)) | WR, RdLong(1, Reg(2)));
  EXPECT_EQ(If(IfNever, Mov(1, Reg(2))) & (0xFu << 18), 0u);
  EXPECT_EQ(If(IfC, Jmp(7)), 0x5C700007u) << "jmp #7 if_c";
  EXPECT_EQ(If(IfNz, Jmp(7)) >> 18 & 0xF, 0x5u);
  EXPECT_EQ(If(IfZ, Jmp(7)) >> 18 & 0xF, 0xAu);
  EXPECT_EQ(If(IfNc, Jmp(7)) >> 18 & 0xF, 0x3u);
  // The hub operations: opcode 000011 with the operation as immediate source.
  EXPECT_EQ(CogInit(5), 0x0C7C0002u | (5u << 9));
  EXPECT_EQ(CogInit(5, WR | WC), 0x0DFC0002u | (5u << 9));
  EXPECT_EQ(CogId(5), 0x0CFC0001u | (5u << 9));
  EXPECT_EQ(ClkSet(5), 0x0C7C0000u | (5u << 9));
  EXPECT_EQ(CogStop(5), 0x0C7C0003u | (5u << 9));
  // call: jmpret writes the return address into the ret instruction's S.
  EXPECT_EQ(Call(0x20, 0x10), 0x5CFC0010u | (0x20u << 9));
  EXPECT_EQ(Ret(), 0x5C7C0000u);
  EXPECT_EQ(JmpTo(0x30), 0x5C3C0030u);
  EXPECT_EQ(Nop(), 0u);
}

enum Labels { Start, Loop, Done, Data, LabelCount };

constexpr auto Counted = Assemble<16, LabelCount>([](auto& a) {
  Label(a, Start);
  Emit(a, Mov(At(a, Data), Imm(3)));
  Label(a, Loop);
  Emit(a, Djnz(At(a, Data), At(a, Loop)));
  Emit(a, Jmp(At(a, Done)));  // forward
  Label(a, Done);
  Emit(a, Jmp(At(a, Done)));
  Label(a, Data);
  Emit(a, 0);
});

TEST(Pasm, TwoPassesResolveForwardLabels) {
  static_assert(Counted.Size == 5);
  static_assert(!Counted.Overflow);
  EXPECT_EQ(Counted.Code[0], Mov(4, Imm(3)));
  EXPECT_EQ(Counted.Code[1], Djnz(4, 1));
  EXPECT_EQ(Counted.Code[2], Jmp(3));
  EXPECT_EQ(Counted.Code[3], Jmp(3));
  EXPECT_EQ(Counted.Labels[Data], 4u);
}

}  // namespace
