// Unit tests of the cog emulator: instructions and flags, the chip's measured
// timing, cog starts and stops, and the boot ROM's launch with the Spin
// stand-in. Programs are instruction words put together by hand (cogkit.h);
// every time is in emulated clocks, read by the programs themselves from CNT.
#include "cogkit.h"
#include "cogsim.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace cogkit;
using cogsim::RegCnt;
using cogsim::RegDira;
using cogsim::RegIna;
using cogsim::RegOuta;
using cogsim::RegPar;

constexpr std::uint16_t CodeAt = 0x0800;
constexpr std::uint64_t Wrap = std::uint64_t{1} << 32;

// Registers of the test programs.
constexpr unsigned RD = 0x010, RS = 0x011, RFlags = 0x012, RC = 0x013, RZ = 0x014, RJumped = 0x015;
constexpr unsigned RA = 0x020, RB = 0x021, RT = 0x022, RX = 0x023, RV = 0x024, RMask = 0x025;

// A new chip with `image` at CodeAt, started in cog `id` by the caller at clock 0.
void Start(const std::vector<std::uint32_t>& image, int id = 0, std::uint16_t par = 0) {
  ASSERT_TRUE(cogsim::Reset(12));
  Place(CodeAt, image);
  ASSERT_EQ(cogsim::StartCog(id, CodeAt, par), id);
}

// The clock of a cog's first instruction when the caller starts it at clock 0.
// Its first hub turn after clock 0 begins the load.
std::uint64_t FirstInstruction(int id) { return (id == 0 ? 16u : 2u * static_cast<unsigned>(id)) + cogsim::LoadClocks; }

std::vector<cogsim::Record> RecordsOf(cogsim::RecordKind kind, const std::vector<cogsim::Record>& all) {
  std::vector<cogsim::Record> some;
  for (const cogsim::Record& r : all)
    if (r.Kind == kind) some.push_back(r);
  return some;
}

// ---- Encoding --------------------------------------------------------------------

// The test helper against instruction words of the ROM: an encoding mistake
// made alike in the helper and the emulator would go unnoticed otherwise.
TEST(CogEncoding, HelperMatchesTheRomsWords) {
  EXPECT_EQ(Waitpeq(0x10, 0x11) >> 16, 0xF03Cu);
  EXPECT_EQ(Waitpne(0x10, 0x11) >> 16, 0xF43Cu);
  EXPECT_EQ(Waitcnt(0x10, 0x11) >> 16, 0xF8BCu);
  EXPECT_EQ(Mov(0x10, RegCnt) >> 16, 0xA0BCu);
  EXPECT_EQ(Mov(0x10, RegCnt) & 0x1FF, 0x1F1u);
  EXPECT_EQ(TestAnd(0x10, RegIna, Wc) >> 16, 0x613Cu);
  EXPECT_EQ(TestAnd(0x10, RegIna, Wc) & 0x1FF, 0x1F2u);
  EXPECT_EQ(Rcr(0x10, 1, Imm) >> 16, 0x30FCu);
  EXPECT_EQ(Rcr(0x10, 1, Imm) & 0x1FF, 0x001u);
  EXPECT_EQ(Wrlong(0x10, 0x11) >> 16, 0x083Cu);
  EXPECT_EQ(Djnz(0x10, 0x05, Imm) >> 16, 0xE4FCu);
  EXPECT_EQ((Mov(0x1EF, 0x1FF) >> 9) & 0x1FF, 0x1EFu);
}

// ---- Instructions and flags -------------------------------------------------------

struct Case {
  const char* Name;
  std::uint32_t Word;   // with D = RD, S = RS or an immediate; jumps go to $008
  std::uint32_t D, S;
  bool C, Z;            // flags before
  std::uint32_t WantD;
  bool WantC, WantZ;
  bool WantJump = false;
};

constexpr unsigned ZC = Wz | Wc;

// Each case runs as: set C and Z; the instruction; save C and Z; stop. $008
// notes that the instruction jumped and goes back to save the flags.
const Case Cases[] = {
    {"ror", Ins(op::Ror, Wr | ZC | Imm, RD, 4), 0x12345671, 0, false, false, 0x11234567, true, false},
    {"rol", Ins(op::Rol, Wr | ZC | Imm, RD, 4), 0x82345678, 0, false, false, 0x23456788, true, false},
    {"shr", Ins(op::Shr, Wr | ZC | Imm, RD, 31), 0x80000000, 0, true, false, 0x00000001, false, false},
    {"shl to zero", Ins(op::Shl, Wr | ZC | Imm, RD, 1), 0x80000000, 0, false, false, 0, true, true},
    {"shift by S & 31", Ins(op::Shl, Wr | ZC, RD, RS), 0x00000001, 33, false, false, 0x00000002, false, false},
    {"rcr brings C in", Ins(op::Rcr, Wr | ZC | Imm, RD, 4), 0x00000010, 0, true, false, 0xF0000001, false, false},
    {"rcr without C", Ins(op::Rcr, Wr | ZC | Imm, RD, 4), 0x00000011, 0, false, false, 0x00000001, true, false},
    {"rcl brings C in", Ins(op::Rcl, Wr | ZC | Imm, RD, 4), 0x80000000, 0, true, false, 0x0000000F, true, false},
    {"sar", Ins(op::Sar, Wr | ZC | Imm, RD, 8), 0x80001234, 0, false, false, 0xFF800012, false, false},
    {"min raises", Ins(op::Min, Wr | ZC, RD, RS), 5, 9, false, false, 9, true, false},
    {"min keeps", Ins(op::Min, Wr | ZC, RD, RS), 9, 5, true, false, 9, false, false},
    {"max lowers", Ins(op::Max, Wr | ZC, RD, RS), 9, 5, true, false, 5, false, false},
    {"max keeps", Ins(op::Max, Wr | ZC, RD, RS), 5, 9, false, false, 5, true, false},
    {"movs", Ins(op::Movs, Wr | Imm, RD, 0x0AB), 0xFFFFFFFF, 0, false, false, 0xFFFFFEAB, false, false},
    {"movd", Ins(op::Movd, Wr | Imm, RD, 0x1FF), 0, 0, false, false, 0x0003FE00, false, false},
    {"movi", Ins(op::Movi, Wr | Imm, RD, 0x1FF), 1, 0, false, false, 0xFF800001, false, false},
    {"and, even parity", Ins(op::And, Wr | ZC, RD, RS), 0xF0F0, 0x0FF0, true, true, 0x00F0, false, false},
    {"and, odd parity", Ins(op::And, Wr | ZC, RD, RS), 7, 7, false, true, 7, true, false},
    {"test writes nothing", Ins(op::And, ZC, RD, RS), 0xF0F0, 0x0F0F, true, false, 0xF0F0, false, true},
    {"andn", Ins(op::Andn, Wr | ZC | Imm, RD, 0x0F), 0xFF, 0, true, true, 0xF0, false, false},
    {"or", Ins(op::Or, Wr | ZC | Imm, RD, 1), 0x100, 0, true, true, 0x101, false, false},
    {"xor to zero", Ins(op::Xor, Wr | ZC | Imm, RD, 0xFF), 0xFF, 0, true, false, 0, false, true},
    {"muxc", Ins(op::Muxc, Wr | ZC | Imm, RD, 3), 0x10, 0, true, false, 0x13, true, false},
    {"muxnc", Ins(op::Muxnc, Wr | ZC | Imm, RD, 3), 0x13, 0, true, false, 0x10, true, false},
    {"muxz", Ins(op::Muxz, Wr | ZC | Imm, RD, 0x1F0), 0, 0, false, true, 0x1F0, true, false},
    {"muxnz", Ins(op::Muxnz, Wr | ZC | Imm, RD, 0xFF), 0xFFFF, 0, true, true, 0xFF00, false, false},
    {"add carries", Ins(op::Add, Wr | ZC | Imm, RD, 1), 0xFFFFFFFF, 0, false, false, 0, true, true},
    {"add", Ins(op::Add, Wr | ZC | Imm, RD, 2), 1, 0, true, true, 3, false, false},
    {"sub borrows", Ins(op::Sub, Wr | ZC | Imm, RD, 2), 1, 0, false, true, 0xFFFFFFFF, true, false},
    {"cmp equal", Ins(op::Sub, ZC | Imm, RD, 7), 7, 0, true, false, 7, false, true},
    {"mov, C from bit 31", Ins(op::Mov, Wr | ZC, RD, RS), 0, 0x80000000, false, true, 0x80000000, true, false},
    {"mov immediate", Ins(op::Mov, Wr | ZC | Imm, RD, 0x1FF), 0, 0, true, true, 0x1FF, false, false},
    {"neg", Ins(op::Neg, Wr | ZC, RD, RS), 0, 5, true, true, 0xFFFFFFFB, false, false},
    {"neg, C from bit 31", Ins(op::Neg, Wr | ZC, RD, RS), 0, 0x80000001, false, false, 0x7FFFFFFF, true, false},
    {"addx keeps Z", Ins(op::Addx, Wr | ZC | Imm, RD, 0), 0xFFFFFFFF, 0, true, true, 0, true, true},
    {"addx, Z was 0", Ins(op::Addx, Wr | ZC | Imm, RD, 0), 0xFFFFFFFF, 0, true, false, 0, true, false},
    {"subx borrows", Ins(op::Subx, Wr | ZC | Imm, RD, 0), 0, 0, true, true, 0xFFFFFFFF, true, false},
    {"cmpx equal", Ins(op::Subx, ZC | Imm, RD, 5), 5, 0, false, true, 5, false, true},
    {"cmpsub takes", Ins(op::Cmpsub, Wr | ZC | Imm, RD, 3), 10, 0, false, true, 7, true, false},
    {"cmpsub leaves", Ins(op::Cmpsub, Wr | ZC | Imm, RD, 3), 2, 0, true, true, 2, false, false},
    {"djnz jumps", Ins(op::Djnz, Wr | ZC | Imm, RD, 8), 2, 0, true, true, 1, false, false, true},
    {"djnz to zero", Ins(op::Djnz, Wr | ZC | Imm, RD, 8), 1, 0, true, false, 0, false, true, false},
    {"djnz from zero", Ins(op::Djnz, Wr | ZC | Imm, RD, 8), 0, 0, false, true, 0xFFFFFFFF, true, false, true},
    {"tjnz jumps", Ins(op::Tjnz, ZC | Imm, RD, 8), 5, 0, true, true, 5, false, false, true},
    {"tjnz falls", Ins(op::Tjnz, ZC | Imm, RD, 8), 0, 0, true, false, 0, false, true, false},
    {"tjz jumps", Ins(op::Tjz, ZC | Imm, RD, 8), 0, 0, true, false, 0, false, true, true},
    {"tjz falls", Ins(op::Tjz, ZC | Imm, RD, 8), 5, 0, true, true, 5, false, false, false},
    {"jmpret", Ins(op::Jmpret, Wr | Imm, RD, 8), 0xFFFFFE00, 0, false, false, 0xFFFFFE02, false, false, true},
    {"jmp to a register", Ins(op::Jmpret, 0, RD, RS), 0x1234, 0xFFFFFE08, true, false, 0x1234, true, false, true},
    {"if_c skips", Ins(op::Add, Wr | ZC | Imm, RD, 1, IfC), 5, 0, false, false, 5, false, false},
    {"if_c runs", Ins(op::Add, Wr | ZC | Imm, RD, 1, IfC), 5, 0, true, true, 6, false, false},
    {"if_nz skips, Z kept", Ins(op::Mov, Wr | Wz | Imm, RD, 0, IfNz), 5, 0, false, true, 5, false, true},
    {"if_never hub op", Ins(op::Rdlong, Wr | Wz | Imm, RD, 0, IfNever), 5, 0, true, false, 5, true, false},
};

std::vector<std::uint32_t> CaseProgram(const Case& k) {
  const std::uint32_t flags = (k.C ? 1u : 0u) | (k.Z ? 0u : 2u);  // shr #1: C = bit 0, Z = (flags >> 1) == 0
  return Program({Shr(RFlags, 1, Imm | Wz | Wc), k.Word, Muxc(RC, 1, Imm), Muxz(RZ, 1, Imm), JmpSelf(4), 0, 0, 0,
                  Mov(RJumped, 1, Imm), Jmp(2, Imm)},
                 {{RD, k.D}, {RS, k.S}, {RFlags, flags}});
}

TEST(CogInstructions, ResultsFlagsAndJumps) {
  for (const Case& k : Cases) {
    SCOPED_TRACE(k.Name);
    Start(CaseProgram(k));
    cogsim::Run(20000);
    const cogsim::Cog& cog = cogsim::CogState(0);
    ASSERT_EQ(cog.Mode, cogsim::CogMode::Running);
    EXPECT_EQ(cog.Pc, 4);
    EXPECT_EQ(cog.Ram[RD], k.WantD);
    EXPECT_EQ(cog.Ram[RC], k.WantC ? 1u : 0u) << "C";
    EXPECT_EQ(cog.Ram[RZ], k.WantZ ? 1u : 0u) << "Z";
    EXPECT_EQ(cog.Ram[RJumped], k.WantJump ? 1u : 0u) << "jumped";
    EXPECT_TRUE(cogsim::TakeRecords().size() == 1);  // its start, no error
  }
}

// Every condition against every pair of flags: bit C*2+Z of the condition.
TEST(CogInstructions, ConditionsAgainstFlags) {
  for (unsigned cond = 0; cond < 16; ++cond) {
    for (unsigned flags = 0; flags < 4; ++flags) {
      const bool c = flags & 2, z = flags & 1;
      Start(Program({Shr(RFlags, 1, Imm | Wz | Wc), Mov(RD, 1, Imm, cond), JmpSelf(2)},
                    {{RFlags, (c ? 1u : 0u) | (z ? 0u : 2u)}}));
      cogsim::Run(20000);
      EXPECT_EQ(cogsim::CogState(0).Ram[RD], (cond >> flags) & 1u) << "condition " << cond << ", C " << c << ", Z " << z;
    }
  }
}

// PAR, CNT and INA are read as S only; as D they read the RAM under them,
// which also takes their writes. OUTA and DIRA are registers either way, and
// INA shows the pins the cog drives.
TEST(CogInstructions, SpecialRegisters) {
  Start(Program({Mov(RA, RegPar), Add(RegPar, 4, Imm), Mov(RB, RegPar), Mov(RegCnt, 5, Imm), Add(RegCnt, 1, Imm),
                 Mov(RT, RegCnt), Or(RegDira, 0x0F, Imm), Mov(RegOuta, 0x05, Imm), Mov(RX, RegOuta), Mov(RV, RegIna),
                 JmpSelf(10)}),
        0, 0x0100);
  cogsim::Run(20000);
  const cogsim::Cog& cog = cogsim::CogState(0);
  EXPECT_EQ(cog.Ram[RA], 0x0100u);
  EXPECT_EQ(cog.Ram[RegPar], 4u);
  EXPECT_EQ(cog.Ram[RB], 0x0100u);
  EXPECT_EQ(cog.Ram[RegCnt], 6u);
  EXPECT_EQ(cog.Ram[RT], FirstInstruction(0) + 5 * 4 + 2);
  EXPECT_EQ(cog.Ram[RX], 5u);
  EXPECT_EQ(cog.Ram[RV], 0xC0000005u);  // pins 0..3 driven 0101; 30 pulled up; 31 the idle line
  EXPECT_EQ(cogsim::Pins(), 0xC0000005u);
}

// The next instruction's word is fetched before the current one writes: a
// change to the very next instruction comes too late, one further on is in time.
TEST(CogInstructions, FetchAhead) {
  const std::uint32_t late = Mov(RD, 2, Imm), inTime = Mov(RX, 3, Imm);
  Start(Program({Mov(1, RA), Mov(RD, 1, Imm), Mov(4, RB), 0, Mov(RX, 9, Imm), JmpSelf(5)}, {{RA, late}, {RB, inTime}}));
  cogsim::Run(20000);
  const cogsim::Cog& cog = cogsim::CogState(0);
  EXPECT_EQ(cog.Ram[1], late);  // the write itself happened
  EXPECT_EQ(cog.Ram[RD], 1u);   // but the old word ran
  EXPECT_EQ(cog.Ram[RX], 3u);
}

TEST(CogInstructions, UnknownInstructionStopsTheCogWithARecord) {
  const std::uint32_t words[] = {
      Ins(0x2A, Wr, RD, RS),              // abs
      Ins(0x30, Wz | Wc, RD, RS),         // cmps
      Ins(0x3F, 0, RD, RS),               // waitvid
      Ins(op::Hubop, Wr | Imm, RD, 4),    // locknew
  };
  for (std::uint32_t word : words) {
    SCOPED_TRACE(word);
    // Under a condition that fails it is skipped like any other.
    Start(Program({0, word & ~(0xFu << 18), Mov(RX, 1, Imm), word, Mov(RV, 1, Imm), JmpSelf(5)}));
    cogsim::Run(20000);
    const cogsim::Cog& cog = cogsim::CogState(0);
    EXPECT_EQ(cog.Mode, cogsim::CogMode::Stopped);
    EXPECT_EQ(cog.Ram[RX], 1u);
    EXPECT_EQ(cog.Ram[RV], 0u);
    const auto records = cogsim::TakeRecords();
    const auto errors = RecordsOf(cogsim::RecordKind::Error, records);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Cog, 0);
    EXPECT_EQ(errors[0].Address, 3);
    EXPECT_EQ(errors[0].Value, word);
    // At s+1, or a hub instruction at its hub turn (cog 0: a multiple of 16).
    const std::uint64_t s = FirstInstruction(0) + 3 * 4;
    EXPECT_EQ(errors[0].Clock, (word >> 26) == op::Hubop ? (s + 4 + 15) / 16 * 16 : s + 1);
    EXPECT_NE(errors[0].Text.find(" at $003 not emulated"), std::string::npos) << errors[0].Text;
    const auto stops = RecordsOf(cogsim::RecordKind::CogStop, records);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Cog, 0);
  }
}

TEST(CogInstructions, ClksetWritesTheClockRegister) {
  Start(Program({Clkset(RA), JmpSelf(1)}, {{RA, 0x16F}}));
  cogsim::Run(20000);
  EXPECT_EQ(cogsim::ClockRegister(), 0x6F);
  const auto sets = RecordsOf(cogsim::RecordKind::ClockSet, cogsim::TakeRecords());
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0].Value, 0x6Fu);
  EXPECT_EQ(sets[0].By, 0);
}

// ---- Timing --------------------------------------------------------------------------

// Clocks from one `mov a, cnt` to the next, with instructions between.
struct Span {
  const char* Name;
  std::vector<std::uint32_t> Between;   // from $001 on; jumps go to the second mov at $001 + size
  std::uint32_t Counter;                // RX before
  std::uint64_t Clocks;
};

TEST(CogTiming, InstructionClocks) {
  const Span spans[] = {
      {"plain", {}, 0, 4},
      {"one instruction", {Mov(RX, 1, Imm)}, 0, 8},
      {"skipped", {Mov(RX, 1, Imm, IfNever)}, 0, 8},
      {"skipped hub instruction", {Rdlong(RX, 0, Imm, IfNever)}, 0, 8},
      {"skipped wait", {Waitcnt(RX, 0, Imm, IfNever)}, 0, 8},
      {"jmp", {Jmp(2, Imm)}, 0, 8},
      {"djnz jumps", {Djnz(RX, 2, Imm)}, 2, 8},
      {"djnz falls through", {Djnz(RX, 2, Imm)}, 1, 12},
      {"tjnz jumps", {Ins(op::Tjnz, Imm, RX, 2)}, 1, 8},
      {"tjnz falls through", {Ins(op::Tjnz, Imm, RX, 2)}, 0, 12},
      {"tjz jumps", {Ins(op::Tjz, Imm, RX, 2)}, 0, 8},
      {"tjz falls through", {Ins(op::Tjz, Imm, RX, 2)}, 1, 12},
      {"waitpeq met at once", {Waitpeq(RV, 0, Imm)}, 0, 10},
      {"waitpne met at once", {Waitpne(RMask, RMask)}, 0, 10},  // pin 29, undriven, reads 0
  };
  for (const Span& span : spans) {
    SCOPED_TRACE(span.Name);
    std::vector<std::uint32_t> image = Program({Mov(RA, RegCnt)}, {{RX, span.Counter}, {RV, 0}, {RMask, 1u << 29}});
    std::size_t at = 1;
    for (std::uint32_t word : span.Between) image[at++] = word;
    image[at] = Mov(RB, RegCnt);
    image[at + 1] = JmpSelf(static_cast<unsigned>(at + 1));
    Start(image);
    cogsim::Run(20000);
    const cogsim::Cog& cog = cogsim::CogState(0);
    EXPECT_EQ(cog.Ram[RB] - cog.Ram[RA], span.Clocks);
  }
}

// waitcnt compares from its third clock on, and the next instruction starts 3
// clocks after the compare that matched: at least 6 clocks. A target already
// passed waits for CNT to come round: 2^32 clocks.
TEST(CogTiming, WaitcntAtLeastSixClocksAndTheWrap) {
  struct Row { std::uint32_t Ahead; std::uint64_t Clocks; };
  // mov a,cnt (a = s+2); mov t,a; add t,#ahead; waitcnt starts at s+12 and
  // compares from s+15 = a+13.
  for (const Row row : {Row{13, 6}, Row{14, 7}, Row{40, 33}, Row{12, Wrap + 5}}) {
    SCOPED_TRACE(row.Ahead);
    Start(Program({Mov(RA, RegCnt), Mov(RT, RA), Add(RT, row.Ahead, Imm), Waitcnt(RT, 0, Imm), Mov(RB, RegCnt),
                   JmpSelf(5)}));
    const std::uint64_t waitStart = FirstInstruction(0) + 12;
    cogsim::Run(waitStart + row.Clocks - 1);
    EXPECT_EQ(cogsim::CogState(0).Ram[RB], 0u) << "still waiting";
    EXPECT_EQ(cogsim::CogState(0).Start, waitStart + row.Clocks);
    cogsim::Run(waitStart + row.Clocks + 2);
    EXPECT_EQ(cogsim::CogState(0).Ram[RB], static_cast<std::uint32_t>(waitStart + row.Clocks + 2));
  }
}

// waitpne; mov t,cnt; add t,#X; waitcnt t,#0; test ina: INA is sampled X + 9
// clocks after the line's edge. The line rises again at edge + X + 9 (the
// sample sees 1) or one clock later (it sees 0).
TEST(CogTiming, SampleAtXPlus9AfterTheEdge) {
  const std::uint64_t edge = 20000;
  for (std::uint32_t x : {9u, 10u, 57u, 300u}) {
    for (std::uint64_t late : {0u, 1u}) {
      SCOPED_TRACE("X " + std::to_string(x) + ", rise " + std::to_string(late) + " after");
      Start(Program({Waitpne(RMask, RMask), Mov(RT, RegCnt), Add(RT, x, Imm), Waitcnt(RT, 0, Imm),
                     TestAnd(RMask, RegIna, Wc), Muxc(RC, 1, Imm), Mov(RB, 1, Imm), JmpSelf(7)},
                    {{RMask, 1u << cogsim::RxPin}}));
      ASSERT_TRUE(cogsim::SetInput(edge, false));
      ASSERT_TRUE(cogsim::SetInput(edge + x + 9 + late, true));
      cogsim::Run(edge + 400);
      EXPECT_EQ(cogsim::CogState(0).Ram[RB], 1u);
      EXPECT_EQ(cogsim::CogState(0).Ram[RC], late == 0 ? 1u : 0u);
    }
  }
}

// An unrolled waitcnt t,#dk / test rx,ina wc / rcr data,#1 receiver keeps up
// with dk = 14; with 13 its second waitcnt's target has passed.
TEST(CogTiming, UnrolledSamplingNeedsFourteenClocks) {
  for (std::uint32_t dk : {14u, 13u}) {
    SCOPED_TRACE(dk);
    Start(Program({Mov(RT, RegCnt), Add(RT, 20, Imm), Waitcnt(RT, dk, Imm), TestAnd(RMask, RegIna, Wc),
                   Rcr(RV, 1, Imm), Waitcnt(RT, dk, Imm), TestAnd(RMask, RegIna, Wc), Rcr(RV, 1, Imm),
                   Waitcnt(RT, dk, Imm), TestAnd(RMask, RegIna, Wc), Rcr(RV, 1, Imm), Mov(RB, RegCnt), JmpSelf(12)},
                  {{RMask, 1u << cogsim::RxPin}}));
    // t = s+22; the waitcnts end at s+22, s+22+dk, s+22+2dk (s: the first instruction).
    const std::uint64_t s = FirstInstruction(0);
    cogsim::Run(s + 200);
    const cogsim::Cog& cog = cogsim::CogState(0);
    if (dk == 14) {
      EXPECT_EQ(cog.Ram[RB], s + 22 + 2 * 14 + 3 + 8 + 2);
      EXPECT_EQ(cog.Ram[RV], 0xE0000000u);  // three samples of the idle line
    } else {
      EXPECT_EQ(cog.Ram[RB], 0u);
      // The second waitcnt matches only when CNT comes round to s+35.
      EXPECT_EQ(cog.Pc, 6);
      EXPECT_EQ(cog.Start, s + 35 + Wrap + 3);
    }
  }
}

// A hub instruction gets the hub at the first clock h >= s+4 with h mod 16 =
// 2 x cog id and the next instruction starts at h+4: 8 to 23 clocks by phase.
TEST(CogTiming, HubInstructionsWaitForTheirTurn) {
  for (int id : {0, 3, 7}) {
    for (std::uint32_t word : {Rdlong(RV, 0, Imm), Wrlong(RV, 0x100, Imm), Cogid(RV)}) {
      std::set<std::uint64_t> seen;
      for (std::uint32_t phase = 20; phase < 36; ++phase) {
        Start(Program({Mov(RT, RegCnt), Add(RT, phase, Imm), Waitcnt(RT, 0, Imm), Mov(RA, RegCnt), word,
                       Mov(RB, RegCnt), JmpSelf(6)}),
              id);
        cogsim::Run(20000);
        const cogsim::Cog& cog = cogsim::CogState(id);
        const std::uint64_t clocks = cog.Ram[RB] - cog.Ram[RA] - 4;
        const std::uint64_t hub = cog.Ram[RB] - 6;
        EXPECT_EQ(hub % 16, 2u * static_cast<unsigned>(id)) << "phase " << phase;
        seen.insert(clocks);
      }
      std::set<std::uint64_t> all;
      for (std::uint64_t c = 8; c <= 23; ++c) all.insert(c);
      EXPECT_EQ(seen, all) << "cog " << id << ", instruction " << word;
    }
  }
}

// Two cogs add 1 to one hub long, read-add-write, 100 times each. Cog 2 runs
// 2 clocks behind cog 1, so each of its reads falls between cog 1's read and
// write: every round loses one update, and the count ends at 100. Run one cog
// after the other, or with a wrong order of hub turns, it would end at 200.
TEST(CogTiming, TwoCogsInterleaveOnTheHubRotation) {
  ASSERT_TRUE(cogsim::Reset(12));
  Place(CodeAt, Program({Rdlong(RV, 0x100, Imm), Add(RV, 1, Imm), Wrlong(RV, 0x100, Imm), Djnz(RX, 0, Imm), JmpSelf(4)},
                        {{RX, 100}}));
  ASSERT_EQ(cogsim::StartCog(1, CodeAt, 0), 1);
  ASSERT_EQ(cogsim::StartCog(2, CodeAt, 0), 2);
  cogsim::Run(20000);
  EXPECT_EQ(cogsim::ReadLong(0x100), 100u);
  EXPECT_EQ(cogsim::CogState(1).Pc, 4);
  EXPECT_EQ(cogsim::CogState(2).Pc, 4);
}

// A cog waiting on a pin that another cog drives goes on 3 clocks after the
// change reaches the pin, at the clock the driver's next instruction starts;
// also when it waits on pin 31 as well, whose level is known far ahead.
TEST(CogTiming, WaitOnAPinAnotherCogDrives) {
  for (bool withLine : {false, true}) {
    SCOPED_TRACE(withLine ? "pin 5 high and pin 31 low" : "pin 5 high");
    ASSERT_TRUE(cogsim::Reset(12));
    // Cog 1 waits. Cog 2 first drives pin 6 (not waited on), then pin 5.
    Place(CodeAt, Program({Waitpeq(RV, RMask), Mov(RB, RegCnt), JmpSelf(2)},
                          {{RV, 1u << 5}, {RMask, 1u << 5 | (withLine ? 1u << cogsim::RxPin : 0u)}}));
    Place(0x1000, Program({Mov(RT, RegCnt), Add(RT, 500, Imm), Waitcnt(RT, 0, Imm), Or(RegOuta, 0x60, Imm),
                           Or(RegDira, 0x40, Imm), Mov(RT, RegCnt), Or(RegDira, 0x20, Imm), Mov(RA, RegCnt),
                           JmpSelf(8)}));
    ASSERT_EQ(cogsim::StartCog(1, CodeAt, 0), 1);
    ASSERT_EQ(cogsim::StartCog(2, 0x1000, 0), 2);
    ASSERT_TRUE(cogsim::SetInput(8300, false));
    ASSERT_TRUE(cogsim::SetInput(100000, true));
    cogsim::Run(20000);
    const cogsim::Cog& waiter = cogsim::CogState(1);
    const cogsim::Cog& driver = cogsim::CogState(2);
    ASSERT_EQ(driver.Pc, 8);
    EXPECT_EQ(waiter.Pc, 2);
    // Pin 5 went high at RA - 2; the waiter's compare there matched.
    EXPECT_EQ(waiter.Ram[RB], driver.Ram[RA] - 2 + 3 + 2);
    EXPECT_EQ(cogsim::Pins() & 0x60, 0x60u);
  }
}

// ---- Cog starts and stops ---------------------------------------------------------------

TEST(CogStarts, CoginitOperandParAndResult) {
  Start(Program({Coginit(RD, Wr | Wc), Muxc(RC, 1, Imm), Mov(RX, RegCnt), JmpSelf(3)},
                {{RD, CoginitOperand(0x1236, 0x1000, 3)}, {RC, 7}}));
  Place(0x1000, Program({Mov(RA, RegPar), Mov(RB, RegCnt), JmpSelf(2)}));
  cogsim::Run(30000);
  const cogsim::Cog& starter = cogsim::CogState(0);
  const cogsim::Cog& started = cogsim::CogState(3);
  EXPECT_EQ(starter.Ram[RD], 3u);        // the id, with R
  EXPECT_EQ(starter.Ram[RC], 6u);        // C = 0: a cog was free
  EXPECT_EQ(started.Mode, cogsim::CogMode::Running);
  EXPECT_EQ(started.Par, 0x1234);        // PAR's low two bits are lost
  EXPECT_EQ(started.Ram[RA], 0x1234u);
  EXPECT_EQ(started.Code, 0x1000);
  // The load: the coginit's hub turn is RX - 10 (the second instruction after
  // it reads CNT); cog 3's first hub turn after it begins 512 turns of 16
  // clocks, then its first instruction (RB - 6).
  const std::uint64_t hub = starter.Ram[RX] - 10;
  EXPECT_EQ(hub % 16, 0u);
  EXPECT_EQ(started.Ram[RB] - 6 - hub, 6 + 8192u);
  const auto starts = RecordsOf(cogsim::RecordKind::CogStart, cogsim::TakeRecords());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Cog, 3);
  EXPECT_EQ(starts[1].By, 0);
  EXPECT_EQ(starts[1].Address, 0x1000);
  EXPECT_EQ(starts[1].Par, 0x1234);
  EXPECT_EQ(starts[1].Clock, hub);
  EXPECT_EQ(starts[1].Text, "cog 3 started: code $1000, PAR $1234, by cog 0");
}

// "Any free cog" takes the lowest free one; with none free C is set, the
// result is 7 and nothing starts.
TEST(CogStarts, AnyFreeCogUntilNoneIsLeft) {
  std::vector<std::uint32_t> code;
  for (unsigned i = 0; i < 8; ++i) {
    code.push_back(Coginit(RA + i, Wr | Wc));
    code.push_back(Muxc(RC, 1u << i, Imm));
  }
  code.push_back(JmpSelf(16));
  std::vector<std::uint32_t> image = Program({});
  for (std::size_t i = 0; i < code.size(); ++i) image[i] = code[i];
  for (unsigned i = 0; i < 8; ++i) image[RA + i] = CoginitOperand(0, 0x1000, 0, true);
  ASSERT_TRUE(cogsim::Reset(12));
  Place(0x1000, Program({JmpSelf(0)}));
  Place(CodeAt, image);
  ASSERT_EQ(cogsim::StartCog(0, CodeAt, 0), 0);
  cogsim::Run(30000);
  const cogsim::Cog& starter = cogsim::CogState(0);
  for (unsigned i = 0; i < 7; ++i) EXPECT_EQ(starter.Ram[RA + i], i + 1);
  EXPECT_EQ(starter.Ram[RA + 7], 7u);
  EXPECT_EQ(starter.Ram[RC], 0x80u);  // only the eighth found none
  for (int id = 1; id < 8; ++id) EXPECT_EQ(cogsim::CogState(id).Mode, cogsim::CogMode::Running) << id;
  EXPECT_EQ(RecordsOf(cogsim::RecordKind::CogStart, cogsim::TakeRecords()).size(), 8u);
  EXPECT_EQ(cogsim::StartCog(8, 0x1000, 0), -1);  // from outside too
}

// The load reads the hub one long per hub turn: a write made during it shows
// in the longs read after it, not in those read before.
TEST(CogStarts, LoadReadsTheHubAsItGoes) {
  const std::uint32_t before = 0x11111111, after = 0x22222222;
  ASSERT_TRUE(cogsim::Reset(12));
  std::vector<std::uint32_t> loaded = Program({JmpSelf(0)});
  loaded[10] = before;
  loaded[400] = before;
  Place(0x1000, loaded);
  // Cog 0 starts cog 1, then about 3,200 clocks (200 hub turns) later writes both.
  Place(CodeAt, Program({Coginit(RD), Mov(RT, RegCnt), Add(RT, RX), Waitcnt(RT, 0, Imm), Wrlong(RV, RA),
                         Wrlong(RV, RB), JmpSelf(6)},
                        {{RD, CoginitOperand(0, 0x1000, 1)}, {RX, 3200}, {RV, after}, {RA, 0x1000 + 4 * 10},
                         {RB, 0x1000 + 4 * 400}}));
  ASSERT_EQ(cogsim::StartCog(0, CodeAt, 0), 0);
  cogsim::Run(40000);
  EXPECT_EQ(cogsim::CogState(1).Ram[10], before);
  EXPECT_EQ(cogsim::CogState(1).Ram[400], after);
  EXPECT_EQ(cogsim::ReadLong(0x1000 + 4 * 10), after);
}

// A coginit of its own cog restarts it: nothing after the coginit runs.
TEST(CogStarts, ACogRestartsItself) {
  ASSERT_TRUE(cogsim::Reset(12));
  Place(0x1000, Program({Mov(RV, 7, Imm), Wrlong(RV, 0x1F0, Imm), JmpSelf(2)}));
  Place(CodeAt, Program({Cogid(RD), Or(RD, RX), Coginit(RD), Mov(RV, 1, Imm), Wrlong(RV, 0x1F4, Imm), JmpSelf(5)},
                        {{RX, CoginitOperand(0, 0x1000, 0)}}));
  ASSERT_EQ(cogsim::StartCog(5, CodeAt, 0), 5);
  cogsim::Run(40000);
  EXPECT_EQ(cogsim::ReadLong(0x1F0), 7u);
  EXPECT_EQ(cogsim::ReadLong(0x1F4), 0u);
  EXPECT_EQ(cogsim::CogState(5).Code, 0x1000);
  const auto starts = RecordsOf(cogsim::RecordKind::CogStart, cogsim::TakeRecords());
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1].Text, "cog 5 restarted: code $1000, PAR $0000, by cog 5");
}

// cogstop stops the cog and lets go of its pins: pin 30, which it drove low,
// is back high (pulled up) a clock after the stop.
TEST(CogStarts, CogstopStopsTheCogAndReleasesItsPins) {
  ASSERT_TRUE(cogsim::Reset(12));
  Place(0x1000, Program({Or(RegDira, RMask), Mov(RB, RegCnt), JmpSelf(2)}, {{RMask, 1u << cogsim::TxPin}}));
  Place(CodeAt, Program({Coginit(RD), Mov(RT, RegCnt), Add(RT, RX), Waitcnt(RT, 0, Imm), Cogstop(RA), Mov(RV, RegCnt),
                         JmpSelf(6)},
                        {{RD, CoginitOperand(0, 0x1000, 1)}, {RX, 10000}, {RA, 1}}));
  ASSERT_EQ(cogsim::StartCog(0, CodeAt, 0), 0);
  cogsim::Run(30000);
  EXPECT_EQ(cogsim::CogState(1).Mode, cogsim::CogMode::Stopped);
  const std::uint64_t stop = cogsim::CogState(0).Ram[RV] - 6;
  const std::uint64_t driven = cogsim::CogState(1).Ram[RB] - 2;
  const auto changes = cogsim::TakeTxChanges();
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_EQ(changes[0].Clock, driven);
  EXPECT_FALSE(changes[0].Level);
  EXPECT_EQ(changes[1].Clock, stop + 1);
  EXPECT_TRUE(changes[1].Level);
  const auto stops = RecordsOf(cogsim::RecordKind::CogStop, cogsim::TakeRecords());
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].Cog, 1);
  EXPECT_EQ(stops[0].By, 0);
  EXPECT_EQ(stops[0].Clock, stop);
}

// ---- The boot ROM's launch and the Spin stand-in -------------------------------------------

constexpr std::uint16_t Pcurr = 0x0018, Dbase = 0x0108, Dcurr = 0x010C;

// A program image as the boot loader leaves it: the header, the first
// method's bytecodes at $0018, PASM at $0040, the return frame's markers
// below dbase.
void LoadProgram(const std::vector<std::uint8_t>& bytecodes, const std::vector<std::uint32_t>& pasm,
                 std::uint8_t clockMode = 0x6F, bool markers = true) {
  ASSERT_TRUE(cogsim::Reset(12));
  cogsim::WriteLong(0x0000, 12000000);
  cogsim::WriteByte(0x0004, clockMode);
  cogsim::WriteWord(0x0006, 0x0010);
  cogsim::WriteWord(0x0008, 0x0100);
  cogsim::WriteWord(0x000A, Dbase);
  cogsim::WriteWord(0x000C, Pcurr);
  cogsim::WriteWord(0x000E, Dcurr);
  for (std::size_t i = 0; i < bytecodes.size(); ++i)
    cogsim::WriteByte(static_cast<std::uint16_t>(Pcurr + i), bytecodes[i]);
  Place(0x0040, pasm);
  if (markers) {
    cogsim::WriteLong(Dbase - 8, cogsim::ReturnFrameMarker);
    cogsim::WriteLong(Dbase - 4, cogsim::ReturnFrameMarker);
  }
}

// coginit(0, $0040, 0) and return: the interpreter replaces itself with the
// PASM at $0040, ready 34.8 ms after the launch at 12 MHz (the 400,000-clock
// wait and two cog loads).
TEST(CogLaunch, InterpreterHandsCogZeroToPasm) {
  LoadProgram({0x35, 0x39, 0x00, 0x40, 0x35, 0x2C, 0x32},
              {Mov(RA, RegCnt), Wrlong(RA, 0x1F0, Imm), JmpSelf(2)});
  cogsim::Run(1000);
  cogsim::Launch();
  EXPECT_EQ(cogsim::ClockRegister(), 0x68);
  EXPECT_EQ(cogsim::NextEventClock(), 1000 + cogsim::LaunchWaitClocks);
  cogsim::Run(1000 + cogsim::LaunchWaitClocks - 1);
  EXPECT_EQ(cogsim::ClockRegister(), 0x68);
  cogsim::Run(1000 + 500000);
  EXPECT_EQ(cogsim::ClockRegister(), 0x6F);
  const double ms = static_cast<double>(cogsim::ReadLong(0x1F0) - 2 - 1000) / 12000.0;
  EXPECT_NEAR(ms, 34.8, 0.05);
  const auto records = cogsim::TakeRecords();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].Kind, cogsim::RecordKind::ClockSet);
  EXPECT_EQ(records[0].Clock, 1000u);
  EXPECT_EQ(records[0].Value, 0x68u);
  EXPECT_EQ(records[1].Kind, cogsim::RecordKind::ClockSet);
  EXPECT_EQ(records[1].Clock, 1000 + cogsim::LaunchWaitClocks);
  EXPECT_EQ(records[1].Value, 0x6Fu);
  EXPECT_EQ(records[2].Text, "cog 0 restarted: code $F004 (Spin interpreter), PAR $0004, by the boot ROM");
  EXPECT_EQ(records[2].Clock, 1000 + cogsim::LaunchWaitClocks);
  EXPECT_EQ(records[3].Text, "cog 0 restarted: code $0040, PAR $0000, by cog 0 (Spin)");
  EXPECT_EQ(cogsim::CogState(0).Mode, cogsim::CogMode::Running);
}

// Other coginit operands, then the return from the first method stops the
// interpreter's cog.
TEST(CogLaunch, CoginitOperandsAndTheReturn) {
  struct Row { std::vector<std::uint8_t> Bytecodes; int Cog; std::uint16_t Par; };
  const Row rows[] = {
      {{0x34, 0x39, 0x00, 0x40, 0x35, 0x2C, 0x32}, 1, 0x0000},        // id -1: any free cog
      {{0x38, 0x02, 0x39, 0x00, 0x40, 0x38, 0x13, 0x2C, 0x32}, 2, 0x0010},  // PAR $13 & $FFFC
      {{0x38, 0x09, 0x39, 0x00, 0x43, 0x36, 0x2C, 0x32}, 1, 0x0000},  // id 9: any; $43, 1 long-aligned
  };
  for (const Row& row : rows) {
    LoadProgram(row.Bytecodes, {JmpSelf(0)});
    cogsim::Launch();
    cogsim::Run(450000);
    EXPECT_EQ(cogsim::CogState(0).Mode, cogsim::CogMode::Stopped);
    EXPECT_EQ(cogsim::CogState(row.Cog).Mode, cogsim::CogMode::Running);
    EXPECT_EQ(cogsim::CogState(row.Cog).Code, 0x0040);
    EXPECT_EQ(cogsim::CogState(row.Cog).Par, row.Par);
    const auto records = cogsim::TakeRecords();
    const auto stops = RecordsOf(cogsim::RecordKind::CogStop, records);
    ASSERT_EQ(stops.size(), 1u);
    EXPECT_EQ(stops[0].Text, "cog 0 stopped by the return from its first Spin method");
    EXPECT_TRUE(RecordsOf(cogsim::RecordKind::Error, records).empty());
  }
}

// A bytecode the stand-in does not know ends the run with a record; so does
// a return into a frame that is not the loader's.
TEST(CogLaunch, WhatTheStandInCannotRunIsRecorded) {
  struct Row { std::vector<std::uint8_t> Bytecodes; bool Markers; std::string Text; std::uint16_t At; };
  const Row rows[] = {
      {{0x35, 0x3F}, true, "cog 0: Spin bytecode $3F at $0019 not emulated", 0x0019},
      {{0x32}, false, "cog 0: Spin return into a calling method at $0018 not emulated", 0x0018},
  };
  for (const Row& row : rows) {
    LoadProgram(row.Bytecodes, {}, 0x00, row.Markers);
    cogsim::Launch();
    cogsim::Run(450000);
    EXPECT_EQ(cogsim::CogState(0).Mode, cogsim::CogMode::Stopped);
    const auto errors = RecordsOf(cogsim::RecordKind::Error, cogsim::TakeRecords());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].Text, row.Text);
    EXPECT_EQ(errors[0].Address, row.At);
  }
}

// PASM hands cog 0 back to the interpreter, as the boot ROM does: "program
// started"; the interpreter then runs the program from the header's pcurr.
TEST(CogLaunch, PasmHandsOverToTheInterpreter) {
  LoadProgram({0x35, 0x39, 0x00, 0x40, 0x35, 0x2C, 0x32, 0x3F},
              {Wrword(RA, 0x00C, Imm), Coginit(RD), JmpSelf(2)});
  // The PASM's registers: the new pcurr (the $3F), the coginit of cog 0.
  cogsim::WriteLong(0x0040 + 4 * RA, Pcurr + 7);
  cogsim::WriteLong(0x0040 + 4 * RD, CoginitOperand(cogsim::LaunchPar, cogsim::InterpreterAddress, 0));
  cogsim::Launch();
  cogsim::Run(450000);
  const auto records = cogsim::TakeRecords();
  const auto started = RecordsOf(cogsim::RecordKind::ProgramStarted, records);
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].By, 0);
  EXPECT_EQ(started[0].Par, cogsim::LaunchPar);
  EXPECT_EQ(started[0].Text, "program started: cog 0 handed cog 0 to the Spin interpreter, PAR $0004");
  const auto errors = RecordsOf(cogsim::RecordKind::Error, records);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].Text, "cog 0: Spin bytecode $3F at $001F not emulated");
  EXPECT_GT(errors[0].Clock, started[0].Clock + cogsim::LoadClocks);
}

}  // namespace
