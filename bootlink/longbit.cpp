// The two units of the boot loader's protocol: longs sent to the chip in a
// 3-bits-per-byte encoding, and single bits received as one byte each; and
// the time base that bounds every wait for those bits.
#include "bootlink/bootlink.h"
#include "platform/platform.h"

namespace bootlink {

// Each byte carries three bits of X, least significant first. On the wire
// (LSB first, a 0 start bit, a 1 stop bit) the byte 0x92 | d0 | d1<<3 | d2<<6
// reads as three groups "0 d 1"; the eleventh byte carries bits 30 and 31
// and fills the rest with 1s (0xF2 | d0 | d1<<3).
void TLong(uint32_t X) {
  for (int pass = 0; pass <= 10; ++pass) {
    uint8_t byte = static_cast<uint8_t>(0x92 | (X & 1) | ((X & 2) << 2) | ((X & 4) << 4));
    if (pass == 10) byte |= 0x60;
    TByte(byte);
    X >>= 3;
  }
}

namespace {

// Milliseconds still to go of a wait of Timeout ticks of which Elapsed have
// passed (a tick is a hundredth of a second).
int32_t RemainingMs(int32_t Timeout, uint32_t Elapsed) {
  return static_cast<int32_t>((static_cast<int64_t>(Timeout) - static_cast<int64_t>(Elapsed)) * 10);
}

}  // namespace

// Receives one bit: 0xFE is 0, 0xFF is 1, anything else means the chip is
// lost. Each pass waits on the port, asleep, for the rest of the time-out.
//
// With Echo, each pass first sends 0xF9, then waits up to PauseMs (25 ms)
// for the answer: the chip answers an acknowledgement only in reply to such an echo
// byte, and a pass ends as soon as a byte is there, so the answer is taken
// the moment it arrives. The chip ignores what comes while it works; echo
// bytes queued behind the image would reach it after its answer and go to
// the program it has just started. So the first echo byte waits until the
// line has carried everything written before, and from then on one byte is
// on its way at a time.
//
// The elapsed time is the unsigned 32-bit difference of two readings of the
// tick counter, so a wrap of the counter during the wait is harmless. A
// time-out of 0 or below fails before anything is sent or read.
uint8_t RBit(bool Echo, int32_t Timeout, int32_t PauseMs) {
  if (Echo && Timeout > 0) AwaitLineDrained();
  const uint32_t Ticks = GetTickCount();
  for (;;) {
    const uint32_t Elapsed = GetTickCount() - Ticks;
    if (static_cast<int64_t>(Elapsed) >= static_cast<int64_t>(Timeout)) HardwareLostError();
    if (Echo) {
      TByte(0xF9);
      TComm();
    }
    if (RxBuffStart == RxBuffEnd) RComm(Echo ? PauseMs : RemainingMs(Timeout, Elapsed));
    if (RxBuffStart == RxBuffEnd) continue;
    const uint8_t Bit = static_cast<uint8_t>(RxBuff[RxBuffStart] - 0xFE);
    ++RxBuffStart;
    if (Bit <= 1) return Bit;
    HardwareLostError();
  }
}

uint32_t GetTickCount() { return ClockTicks(); }

// The pause takes a 16-bit count of milliseconds: only the low 16 bits of MS
// count, on both builds. The engine itself asks for 25 and 90 ms, and for
// the time the line needs to carry what was written (in pieces of at most a
// minute).
void DelayMilliseconds(uint32_t MS) {
  FlushBeforeWait();
  ClockSleep(MS & 0xFFFF);
}

}  // namespace bootlink
