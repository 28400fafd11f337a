// Stage 2's PASM, written with the builders of bootlink/pasm.h, and its
// program image. The protocol it speaks is described in stage2.h.
//
// Timing, in chip clocks (b is the host's bit time at the fast rate, at
// least 15 clocks). Every instruction takes 4 clocks; a wait compares its
// condition from its fourth clock on and the next instruction starts 3
// clocks after the compare that succeeds; an instruction reads CNT as its
// start + 2 and INA as the line at its start + 1. So after a start edge E:
//   waitpne (ends E+3); mov t,cnt (t = E+5); add t,X; sub bytes,#1;
//   waitcnt t,dk; test rx,ina wc ...
// samples the first bit at E + X + 9, and each waitcnt / test / rcr adds dk.
// With X = 1.5 b - 9 every bit is sampled in its middle, give or take the
// rounding of dk (at most half a clock a bit). The waitcnt must still be
// ahead of its target: X >= 13, b >= 15.
//
// Between the last sample of a byte (8.5 b after its start edge) and the
// next start edge (10 b, bytes back to back) there are 1.5 b: the rcr, the
// jump back, a wait for the stop bit when bit 7 was 0, and the waitpne must
// fit, which they do with 2 clocks to spare at 15 clocks a bit. That is why
// the byte loop counts with a sub before the first sample and ends in a
// conditional jmp, both 4 clocks whichever way they go, where a djnz would
// take 8 clocks on its way out.
//
// While one cog receives a long, the other lets the 4 bytes go by: it waits
// for each start edge and then until the middle of the byte's stop bit
// (9.5 b), where the line is high and the next start edge is still ahead.
// In the first of those 4 waits it does the work of the long it has just
// received (the write to hub RAM takes 8 to 23 clocks).
#include "bootlink/stage2.h"

#include <algorithm>
#include <array>

#include "bootlink/pasm.h"

namespace bootlink {

namespace {

using namespace pasm;

// The labels of the program: code, then registers.
enum L : std::size_t {
  // code
  Entry, Quiet, QuietPoll, Refuse, Halt, BStart, BWait,
  RxNext, RxEntry, Skip1, SkipWait, SkipLoop,
  HHdr, HChk, HData, HTrailerA, HFinal, HNone,
  Verify, VerifyLoop, VerifyOk, Answer,
  Final, FillLoop, Markers, NotStarted,
  Measure, MeasureRet, TxByte, TxBit, TxByteRet, TxRun, TxRunRet, BytesOf, BytesOfRet,
  // registers with a value
  RxMask, TxMask, BInit, Interp, Lo16, RamTop, Marker, MarkerBytes, LaunchWait, MBox, Zero, Mailbox,
  // registers (zero at the start)
  Me, BId, X, Y, V, T, T0, M, Dk, X15, Sk, Sk1, Data, Bytes, N, State, After, Ptr, Pairs, Blk, Blkn, Hdr,
  Expect, BlockSum, BlockBytes, TotalSum, TotalBytes, Len, TState, FState,
  LabelCount
};

constexpr std::size_t MaxLongs = 496;

// The hub address of the long at cog address Register.
constexpr uint32_t HubAddress(uint32_t Register) { return Stage2CodeAddress + 4 * Register; }

constexpr auto Program = [](auto& a) {
  const auto at = [&a](L Id) { return At(a, Id); };
  const auto emit = [&a](uint32_t Word) { Emit(a, Word); };
  const auto label = [&a](L Id) { Label(a, Id); };
  // Len := Dk shifted left by Shift: the line low for 2^Shift bit times.
  const auto runOf = [&](uint32_t Shift) {
    emit(Mov(at(Len), Reg(at(Dk))));
    emit(Shl(at(Len), Imm(Shift)));
  };
  // Y's four bytes into Sum (Y's own value) and Bytes (the three shifted
  // down): the byte sum of hub RAM is then (Sum + Bytes) & $FF.
  const auto sumBytes = [&](L Sum, L Bytes) {
    emit(Add(at(Sum), Reg(at(Y))));
    for (int i = 0; i < 3; ++i) {
      emit(Shr(at(Y), Imm(8)));
      emit(Add(at(Bytes), Reg(at(Y))));
    }
  };

  // ---- Start: cog A (cog 0) talks to the host, cog B helps receive ----
  label(Entry);
  emit(CogId(at(Me)));
  emit(Tjnz(at(Me), at(BStart)));
  emit(Or(OUTA, Reg(at(TxMask))));           // the host's RX idles high: only A drives it
  emit(Or(DIRA, Reg(at(TxMask))));
  emit(Mov(at(BId), Reg(at(BInit))));
  emit(CogInit(at(BId), WR));                // cog B: this same code, the first free cog
  // Step 1: the host's bit time at the ROM's rate; the answer tells the host
  // our clock. Whole clocks a bit are fine at that rate (at least 24).
  emit(Call(at(MeasureRet), at(Measure)));
  emit(Mov(at(Dk), Reg(at(M))));
  emit(Shr(at(Dk), Imm(3)));
  emit(Mov(at(Data), Reg(at(M))));
  emit(Call(at(TxByteRet), at(TxByte)));
  emit(Mov(at(Data), Reg(at(M))));
  emit(Shr(at(Data), Imm(8)));
  emit(Call(at(TxByteRet), at(TxByte)));
  // The host sends its calibration bytes at most every 320 bit times of the
  // ROM's rate until our answer reaches it, so a few more may come: wait
  // until the line has been quiet for 512 bit times (64 x M), so that the
  // next byte measured is the host's at the fast rate.
  emit(Shl(at(M), Imm(6)));
  label(Quiet);
  emit(WaitPeq(at(RxMask), Reg(at(RxMask))));
  emit(Mov(at(T), Reg(CNT)));
  emit(Add(at(T), Reg(at(M))));
  label(QuietPoll);
  emit(pasm::Test(at(RxMask), Reg(INA), WZ));
  emit(If(IfZ, Jmp(at(Quiet))));             // an edge: start over
  emit(Mov(at(Y), Reg(at(T))));
  emit(Sub(at(Y), Reg(CNT)));
  emit(pasm::Test(at(Y), Reg(at(RxMask)), WZ));  // until CNT has passed T
  emit(If(IfZ, Jmp(at(QuietPoll))));
  // Step 2: the bit time at the fast rate, rounded; under 15 clocks the
  // receiver cannot keep up (a waitcnt behind its target would wait 2^32).
  emit(Call(at(MeasureRet), at(Measure)));
  emit(Mov(at(Dk), Reg(at(M))));
  emit(Add(at(Dk), Imm(4)));
  emit(Shr(at(Dk), Imm(3)));
  emit(Cmp(at(Dk), Imm(15), WC));
  emit(If(IfC, Jmp(at(Refuse))));
  // X15 = 1.5 b - 9: from the start edge to the first sample.
  // Sk = 9.5 b - 18: from a start edge to the wait in the stop bit.
  emit(Mov(at(X15), Reg(at(M))));
  emit(Shl(at(X15), Imm(1)));
  emit(Add(at(X15), Reg(at(M))));
  emit(Shr(at(X15), Imm(4)));
  emit(Mov(at(Sk), Reg(at(X15))));
  emit(Add(at(Sk), Reg(at(M))));
  emit(Sub(at(Sk), Imm(18)));
  emit(Sub(at(X15), Imm(9)));
  // Cog B learns them from the mailbox: Sk, X15, then Dk, which tells it
  // that the other two are there.
  emit(WrLong(at(Sk), Reg(at(MBox))));
  emit(Add(at(MBox), Imm(4)));
  emit(WrLong(at(X15), Reg(at(MBox))));
  emit(Add(at(MBox), Imm(4)));
  emit(WrLong(at(Dk), Reg(at(MBox))));
  emit(Mov(at(TState), Imm(at(HTrailerA))));
  emit(Mov(at(FState), Imm(at(HFinal))));
  emit(Mov(at(Sk1), Reg(at(Sk))));
  emit(Add(at(Sk1), Imm(4)));
  emit(Mov(at(After), Imm(at(RxEntry))));
  emit(Mov(at(State), Imm(at(HHdr))));
  emit(Mov(at(Bytes), Imm(4)));
  runOf(2);                                  // ready: the line low for 4 bit times ($F8)
  emit(Call(at(TxRunRet), at(TxRun)));
  emit(Jmp(at(RxEntry)));                    // cog A's stream begins with its header

  label(Refuse);
  runOf(3);
  emit(Add(at(Len), Reg(at(Dk))));           // refused: low for 9 bit times ($00)
  emit(Call(at(TxRunRet), at(TxRun)));
  label(Halt);                               // (from cog B, its BId of 0 names cog A)
  emit(CogStop(at(BId)));
  emit(CogId(at(Me)));
  emit(CogStop(at(Me)));

  // ---- Cog B: waits for the rate, then lets cog A's first long go by ----
  label(BStart);
  emit(Add(at(MBox), Imm(8)));
  label(BWait);
  emit(RdLong(at(Dk), Reg(at(MBox)), WZ));
  emit(If(IfZ, Jmp(at(BWait))));
  emit(Sub(at(MBox), Imm(4)));
  emit(RdLong(at(X15), Reg(at(MBox))));
  emit(Sub(at(MBox), Imm(4)));
  emit(RdLong(at(Sk), Reg(at(MBox))));
  emit(Mov(at(Sk1), Reg(at(Sk))));
  emit(Add(at(Sk1), Imm(4)));
  emit(Mov(at(TState), Imm(at(HNone))));     // after its data: the pad
  emit(Mov(at(FState), Imm(at(Halt))));      // the last block: stop
  emit(Mov(at(After), Imm(at(RxEntry))));
  emit(Mov(at(State), Imm(at(HNone))));
  emit(Jmp(at(Skip1)));

  // ---- Receive one long, 4 bytes of 8 bits, least significant first ----
  label(RxNext);
  emit(If(IfNc, WaitPeq(at(RxMask), Reg(at(RxMask)))));  // bit 7 was 0: wait for the stop bit
  label(RxEntry);
  emit(WaitPne(at(RxMask), Reg(at(RxMask))));            // the start edge
  emit(Mov(at(T), Reg(CNT)));
  emit(Add(at(T), Reg(at(X15))));
  emit(Sub(at(Bytes), Imm(1), WZ));
  for (int bit = 0; bit < 8; ++bit) {
    emit(WaitCnt(at(T), Reg(at(Dk))));
    emit(pasm::Test(at(RxMask), Reg(INA), WC));
    emit(Rcr(at(Data), Imm(1)));
  }
  emit(If(IfNz, Jmp(at(RxNext))));

  // ---- The other cog's long goes by; our own is handled meanwhile ----
  label(Skip1);
  emit(If(IfNc, WaitPeq(at(RxMask), Reg(at(RxMask)))));
  emit(WaitPne(at(RxMask), Reg(at(RxMask))));
  emit(Mov(at(T), Reg(CNT)));
  emit(Add(at(T), Reg(at(Sk1))));            // 4 clocks later than the loop's: no jump back here
  emit(Mov(at(Bytes), Imm(4)));
  emit(Mov(at(N), Imm(3)));
  emit(JmpTo(at(State)));                    // the handler of the long, then SkipWait
  label(SkipWait);
  emit(WaitCnt(at(T), Imm(0)));
  label(SkipLoop);
  emit(WaitPne(at(RxMask), Reg(at(RxMask))));
  emit(Mov(at(T), Reg(CNT)));
  emit(Add(at(T), Reg(at(Sk))));
  emit(WaitCnt(at(T), Imm(0)));
  emit(Djnz(at(N), at(SkipLoop)));
  emit(JmpTo(at(After)));

  // ---- What a long is, by its place in the block ----
  label(HHdr);                               // a header: address and longs per cog
  emit(Mov(at(Hdr), Reg(at(Data))));
  emit(Mov(at(State), Imm(at(HChk))));
  emit(Jmp(at(SkipWait)));
  label(HChk);                               // the header's complement: nothing is written
  emit(Xor(at(Data), Reg(at(Hdr))));         // to an address that came in damaged
  emit(Add(at(Data), Imm(1), WZ));
  emit(If(IfNz, Jmp(at(Halt))));
  emit(Mov(at(Ptr), Reg(at(Hdr))));
  emit(And(at(Ptr), Reg(at(Lo16))));
  emit(Mov(at(Blk), Reg(at(Ptr))));
  emit(Mov(at(Pairs), Reg(at(Hdr))));
  emit(Shr(at(Pairs), Imm(16), WZ));
  emit(Mov(at(Blkn), Reg(at(Pairs))));
  emit(Mov(at(BlockSum), Reg(at(Zero))));
  emit(Mov(at(BlockBytes), Reg(at(Zero))));
  emit(If(IfZ, Mov(at(State), Reg(at(FState)))));
  emit(If(IfNz, Mov(at(State), Imm(at(HData)))));
  emit(Jmp(at(SkipWait)));
  label(HData);                              // one of the image's longs: to hub RAM, and its
  emit(WrLong(at(Data), Reg(at(Ptr))));      // sums (cog A's own; cog B's A reads back)
  emit(Add(at(Ptr), Imm(8)));
  emit(Mov(at(Y), Reg(at(Data))));
  sumBytes(BlockSum, BlockBytes);
  emit(Djnz(at(Pairs), at(SkipWait)));
  emit(Mov(at(State), Reg(at(TState))));
  emit(Jmp(at(SkipWait)));
  label(HTrailerA);                          // A: the block's checksum; verify once B's pad is by
  emit(Mov(at(Expect), Reg(at(Data))));
  emit(Mov(at(After), Imm(at(Verify))));
  label(HNone);                              // B: nothing to keep (before its first header, its pad)
  emit(Mov(at(State), Imm(at(HHdr))));
  emit(Jmp(at(SkipWait)));
  label(HFinal);                             // A: the whole image's sum; finish once B's pad is by
  emit(Mov(at(Expect), Reg(at(Data))));
  emit(Mov(at(After), Imm(at(Final))));
  emit(Jmp(at(SkipWait)));

  // ---- Cog A: cog B's longs of the block as hub RAM holds them, against
  // the block's checksum; the sums of a good block count for the image ----
  label(Verify);
  emit(Mov(at(X), Reg(at(Blk))));
  emit(Add(at(X), Imm(4)));
  emit(Mov(at(N), Reg(at(Blkn))));
  label(VerifyLoop);
  emit(RdLong(at(Y), Reg(at(X))));
  sumBytes(BlockSum, BlockBytes);
  emit(Add(at(X), Imm(8)));
  emit(Djnz(at(N), at(VerifyLoop)));
  emit(Mov(at(Y), Reg(at(BlockSum))));
  emit(Add(at(Y), Reg(at(Hdr))));
  emit(Cmp(at(Y), Reg(at(Expect)), WZ));
  emit(If(IfZ, Add(at(TotalSum), Reg(at(BlockSum)))));
  emit(If(IfZ, Add(at(TotalBytes), Reg(at(BlockBytes)))));
  emit(Mov(at(After), Imm(at(RxEntry))));
  emit(Mov(at(Len), Reg(at(Dk))));
  emit(If(IfZ, Shl(at(Len), Imm(2))));       // ok ($F8)
  emit(If(IfNz, Shl(at(Len), Imm(3))));      // again ($80)
  label(Answer);
  emit(Call(at(TxRunRet), at(TxRun)));
  emit(JmpTo(at(After)));

  // ---- Cog A: the image is in; check it and start it as the ROM would ----
  label(Final);
  emit(Cmp(at(TotalSum), Reg(at(Expect)), WZ));  // the whole image, as the host summed it
  runOf(3);                                  // (a bad image: $80)
  emit(Mov(at(After), Imm(at(Halt))));
  emit(If(IfNz, Jmp(at(Answer))));
  emit(Mov(at(X), Reg(at(Hdr))));            // zeros from the image's end to the end of RAM
  emit(And(at(X), Reg(at(Lo16))));
  label(FillLoop);
  emit(Cmp(at(X), Reg(at(RamTop)), WC));
  emit(If(IfC, WrLong(at(Zero), Reg(at(X)))));
  emit(If(IfC, Add(at(X), Imm(4))));
  emit(If(IfC, Jmp(at(FillLoop))));
  // $FFF9FFFF in the two longs below dbase, where they land in RAM (below
  // 8 they land in ROM and change nothing); the byte sum follows them.
  emit(RdWord(at(T), Imm(0x0A)));
  emit(Sub(at(T), Imm(8)));
  emit(Mov(at(N), Imm(2)));
  label(Markers);
  emit(And(at(T), Reg(at(Lo16))));
  emit(Cmp(at(T), Reg(at(RamTop)), WC));
  emit(If(IfC, RdLong(at(Y), Reg(at(T)))));
  emit(If(IfC, Call(at(BytesOfRet), at(BytesOf))));
  emit(If(IfC, Sub(at(TotalBytes), Reg(at(V)))));
  emit(If(IfC, Add(at(TotalBytes), Reg(at(MarkerBytes)))));
  emit(WrLong(at(Marker), Reg(at(T))));
  emit(Add(at(T), Imm(4)));
  emit(Djnz(at(N), at(Markers)));
  emit(Add(at(TotalBytes), Reg(at(TotalSum))));  // the sum of all 32,768 bytes: its low byte must be 0
  emit(pasm::Test(at(TotalBytes), Imm(0xFF), WZ));
  emit(If(IfNz, Jmp(at(Answer))));
  emit(RdWord(at(Y), Imm(0x06)));            // pbase
  emit(Cmp(at(Y), Imm(0x10), WZ));
  emit(If(IfNz, Jmp(at(NotStarted))));
  runOf(2);                                  // ok ($F8)
  emit(Call(at(TxRunRet), at(TxRun)));
  emit(RdByte(at(Y), Imm(0x04)));            // clkmode: the oscillator first, on RCFAST still,
  emit(Mov(at(X), Reg(at(Y))));
  emit(And(at(X), Imm(0xF8)));
  emit(ClkSet(at(X)));
  emit(Mov(at(T), Reg(CNT)));                // 400,000 clocks for it to settle,
  emit(Add(at(T), Reg(at(LaunchWait))));
  emit(WaitCnt(at(T), Imm(0)));
  emit(ClkSet(at(Y)));                       // then the whole mode,
  emit(CogInit(at(Interp)));                 // and cog 0 (this one) runs the Spin interpreter
  label(NotStarted);
  runOf(1);                                  // not started ($FE)
  emit(Jmp(at(Answer)));

  // ---- Routines ----
  // M := the time the line stays low after its next falling edge, in clocks.
  label(Measure);
  emit(WaitPeq(at(RxMask), Reg(at(RxMask))));
  emit(WaitPne(at(RxMask), Reg(at(RxMask))));
  emit(Mov(at(T0), Reg(CNT)));
  emit(WaitPeq(at(RxMask), Reg(at(RxMask))));
  emit(Mov(at(M), Reg(CNT)));
  emit(Sub(at(M), Reg(at(T0))));
  label(MeasureRet);
  emit(Ret());
  // Sends Data's low byte, 8N1, Dk clocks a bit (at least 18 for this loop).
  label(TxByte);
  emit(And(at(Data), Imm(0xFF)));
  emit(Or(at(Data), Imm(0x100)));            // the stop bit
  emit(Shl(at(Data), Imm(1)));               // the start bit
  emit(Mov(at(N), Imm(10)));
  emit(Mov(at(T), Reg(CNT)));                // the start bit goes out at the first muxc and
  emit(Add(at(T), Reg(at(Dk))));             // lasts until Dk clocks after this mov
  label(TxBit);
  emit(Shr(at(Data), Imm(1), WC));
  emit(MuxC(OUTA, Reg(at(TxMask))));
  emit(WaitCnt(at(T), Reg(at(Dk))));
  emit(Djnz(at(N), at(TxBit)));
  label(TxByteRet);
  emit(Ret());
  // Sends one byte that is a single low run: the line low for Len clocks
  // (from the pin write of the andn to that of the or, 9 clocks more than
  // the counter's own distance), then high; returns once it has been high
  // as long again.
  label(TxRun);
  emit(AndN(OUTA, Reg(at(TxMask))));
  emit(Mov(at(T), Reg(CNT)));
  emit(Add(at(T), Reg(at(Len))));
  emit(Sub(at(T), Imm(9)));
  emit(WaitCnt(at(T), Reg(at(Len))));
  emit(Or(OUTA, Reg(at(TxMask))));
  emit(WaitCnt(at(T), Imm(0)));
  label(TxRunRet);
  emit(Ret());
  // V := the sum of Y's four bytes (the low byte is what counts).
  label(BytesOf);
  emit(Mov(at(V), Reg(at(Y))));
  for (int i = 0; i < 3; ++i) {
    emit(Shr(at(Y), Imm(8)));
    emit(Add(at(V), Reg(at(Y))));
  }
  label(BytesOfRet);
  emit(Ret());

  // ---- Registers with a value ----
  label(RxMask);
  emit(1u << 31);                            // pin 31: from the host
  label(TxMask);
  emit(1u << 30);                            // pin 30: to the host
  label(BInit);
  emit((Stage2CodeAddress >> 2) << 4 | 8);   // coginit: this code, any free cog, PAR 0
  label(Interp);
  emit((0x0004u >> 2) << 18 | (0xF004u >> 2) << 4 | 0);  // coginit: cog 0, the interpreter, PAR $0004
  label(Lo16);
  emit(0xFFFF);
  label(RamTop);
  emit(0x8000);
  label(Marker);
  emit(0xFFF9FFFF);
  label(MarkerBytes);
  emit(0xFF + 0xFF + 0xF9 + 0xFF);
  label(LaunchWait);
  emit(400000);
  label(MBox);
  emit(HubAddress(at(Mailbox)));
  label(Mailbox);
  emit(0);                                   // cog A writes cog B's timing here: Sk,
  emit(0);                                   // X15
  emit(0);                                   // and Dk
  // ---- Registers, zero when the cog starts: beyond the image, where the
  // boot ROM has zero-filled hub RAM ----
  for (L reg : {Zero, Me, BId, X, Y, V, T, T0, M, Dk, X15, Sk, Sk1, Data, Bytes, N, State, After, Ptr, Pairs, Blk,
                Blkn, Hdr, Expect, BlockSum, BlockBytes, TotalSum, TotalBytes, Len, TState, FState})
    Reserve(a, reg);
};

constexpr auto Assembled = Assemble<MaxLongs, LabelCount>(Program);
static_assert(!Assembled.Overflow, "stage 2 does not fit");

}  // namespace

const std::vector<uint32_t>& Stage2Code() {
  static const std::vector<uint32_t> code(Assembled.Code.begin(), Assembled.Code.begin() + Assembled.Size);
  return code;
}

// The image, byte by byte:
//   $0000  clkfreq 12,000,000 (the RC oscillator's nominal rate; nothing reads it)
//   $0004  clkmode 0: RCFAST, as the ROM runs; $0005 the checksum byte
//   $0006  pbase $0010   $0008 vbase   $000A dbase: vbase + 8
//   $000C  pcurr $0018: the first bytecode   $000E dcurr: dbase + 4, the stack
//   $0010  the object header: its length in bytes, 2 (one method), 0 objects
//   $0014  the method's entry: its code at pbase + 8, no locals
//   $0018  35 39 00 40 35 2C 32: coginit(0, $0040, 0), then return; cog 0
//          is the interpreter itself, so it becomes the PASM at $0040
//   $0040  the PASM
// vbase is past the image and past the registers the cogs find zero there
// (the ROM's zero fill): the two $FFF9FFFF longs that the ROM writes below
// dbase must not land on one of them. The checksum byte makes the ROM's sum
// come out at 0: all of RAM after the zero fill, with those two longs.
std::vector<uint32_t> Stage2Image() {
  const std::vector<uint32_t>& code = Stage2Code();
  const uint32_t end = Stage2CodeAddress + 4 * static_cast<uint32_t>(code.size());
  const uint32_t vbase = end + 4 * static_cast<uint32_t>(Assembled.Reserved);
  const uint32_t dbase = vbase + 8;
  std::vector<uint8_t> bytes(end, 0);
  const auto word = [&bytes](uint32_t At, uint32_t Value) {
    bytes[At] = static_cast<uint8_t>(Value);
    bytes[At + 1] = static_cast<uint8_t>(Value >> 8);
  };
  const auto longAt = [&word](uint32_t At, uint32_t Value) {
    word(At, Value & 0xFFFF);
    word(At + 2, Value >> 16);
  };
  longAt(0x0000, 12000000);
  word(0x0006, 0x0010);
  word(0x0008, vbase);
  word(0x000A, dbase);
  word(0x000C, 0x0018);
  word(0x000E, dbase + 4);
  word(0x0010, end - 0x0010);
  bytes[0x0012] = 2;
  word(0x0014, 0x0008);
  const uint8_t stub[] = {0x35, 0x39, 0x00, 0x40, 0x35, 0x2C, 0x32};
  std::copy(std::begin(stub), std::end(stub), bytes.begin() + 0x0018);
  for (std::size_t i = 0; i < code.size(); ++i) longAt(Stage2CodeAddress + 4 * static_cast<uint32_t>(i), code[i]);
  unsigned sum = 2 * (0xFF + 0xFF + 0xF9 + 0xFF);
  for (uint8_t b : bytes) sum += b;
  bytes[0x0005] = static_cast<uint8_t>(0x100 - (sum & 0xFF));
  std::vector<uint32_t> image(bytes.size() / 4);
  for (std::size_t i = 0; i < image.size(); ++i)
    image[i] = bytes[4 * i] | bytes[4 * i + 1] << 8 | bytes[4 * i + 2] << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  return image;
}

}  // namespace bootlink
