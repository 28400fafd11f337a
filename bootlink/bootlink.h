// bootlink: the boot protocol engine.
//
// One module whose procedures share one set of module-level variables: the
// link to the chip (transport, receive and transmit buffers, the abort path),
// the long encoding and the timed bit receiver, the chip reset by DTR or GPIO
// pin, the handshake and version detection, and the download.
//
// The engine is protocol only: it reaches the machine through the serial
// port layer (serial/serialport.h) and the platform layer beside it
// (platform/platform.h: the GPIO pin files and the clock), and includes no
// platform header of its own. chipfeed links the real layers; the unit tests
// and the fuzz targets link the fakes of tests/fake.
//
// Every failure of the engine goes through CommError, which closes the port,
// prints its reason (only while AbortMode is true) and "Program aborted", and
// raises failreport::EAbort. The abort is caught in one place only:
// HardwareFound, which turns a failed handshake into "no chip found".
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "serial/serialport.h"

namespace bootlink {

// The long image buffer: 8,193 longs, indexes 0 to 8192.
constexpr int32_t BufferLongs = 8193;
using TLongArray = std::array<uint32_t, BufferLongs>;

// The most longs the chip can take: its hub RAM holds 32,768 bytes, 8,192
// longs. The boot loader stores long i at byte 4 * i; long 8,193 would land
// beyond RAM, and the loader's zero fill that follows would then run for
// 2^30 longs (about 24 minutes) before it answered. An image of no long at
// all is no better: the loader reads one long before it tests the count, so
// with a count of 0 it waits for a long that never comes and boots the old
// program from its EEPROM without a word. Only 1 to 8,192 longs can load.
constexpr int32_t MaxImageLongs = 8192;

// ---- Module state, in declaration order; all zero/false/empty at start ----
extern TLongArray Buffer;        // the long image, filled by the image loader
extern int32_t LongCount;        // longs loaded into Buffer
extern std::string CommString;   // serial device name (argument after -d)
extern std::string ResetPinPort; // "-" for DTR reset, else a gpio directory name
constexpr uint32_t TxBuffSize = 256;
constexpr uint32_t RxBuffSize = 256;
extern bool CommOpen;
extern TSerialHandle CommHandle;
extern uint32_t TxBuffLength;
extern std::array<uint8_t, TxBuffSize> TxBuff;
extern uint32_t RxBuffStart;
extern uint32_t RxBuffEnd;
extern std::array<uint8_t, RxBuffSize> RxBuff;
extern uint8_t LFSR;
extern uint8_t Version;
extern bool VersionMode;
extern bool AbortMode;
extern std::string ProgressFormStatusLabelCaption;
// The line rate of every contact, in bits per second: the boot loader's
// 115200 unless the command line asks for another ("-b").
constexpr int32_t DefaultLineRate = 115200;
extern int32_t LineRate;
// The rate the port runs at now: LineRate, or stage 2's fast rate.
extern int32_t PortRate;
// "-f": the image goes through our stage 2; the fast rate it ran at.
extern bool FastLoading;
extern int32_t FastRate;
// When the line will have carried every byte written so far, on the
// platform's microsecond clock: each write queues its bytes behind the ones
// before, at 10 bits a byte.
extern uint64_t LineFreeUs;
// The port took the open but refused the line settings: the failure is the
// port's, not a missing chip's, and the handshake passes it on.
extern bool SettingsRefused;
// When OpenPin wrote the pin's export (microsecond clock), and whether it
// did: the pin's files may refuse us for a moment after it.
extern uint64_t PinExportUs;
extern bool PinExported;

// Module end: release the engine's text strings. Runs at every end of the
// process, normal or through a failure; touches nothing else.
void FinalizeModule();

// ---- Port transport, status lines and the abort path ----
void OpenComm();
void CloseComm();
void TByte(uint8_t X);
void TComm();
// Discards the receive buffer and reads up to 256 new bytes into it, waiting
// up to WaitMs milliseconds for the first one (0: not at all).
void RComm(int32_t WaitMs = 0);
// Sleeps until the line has carried every byte written so far (LineFreeUs).
void AwaitLineDrained();
[[noreturn]] void CommError(const std::string& Msg);
[[noreturn]] void HardwareLostError();
void ProgressFormStatusLabelRepaint();
void ProgressFormHide();
// Writes out every line printed so far. The engine calls it before each
// thing it does that may wait (a write to the line, a poll of the line, a
// pause), and nowhere else: output is collected in blocks, and a user, or a
// log followed with tail -f, must see every line before the program waits
// on the chip.
void FlushBeforeWait();
// Prints a line that names the cause of a failure, and notes it as the
// run's reason (failreport::NoteReason) for the everyday face's verdict.
void WriteReason(const std::string& Line);
// The everyday face's progress line on a terminal: the phase of the run
// ("detecting the chip", "loading 45%", "checking RAM") and the time since
// the run began. Nothing without "-q".
void ReportProgress(const std::string& Phase);

// ---- Long encoding, bit receive and time base ----
void TLong(uint32_t X);
// The pause after each echo byte, in milliseconds: the longest wait for the
// answer to it before the next one goes out.
constexpr int32_t EchoPauseMs = 25;
// Receives one bit within Timeout ticks, sleeping on the port while it
// waits. With Echo, one 0xF9 goes out every PauseMs until the answer comes
// (the chip answers an acknowledgement only in reply to one), the first of
// them only once the line has carried everything written before.
uint8_t RBit(bool Echo, int32_t Timeout, int32_t PauseMs = EchoPauseMs);
// The time base, on the platform's clock (platform/platform.h).
// Tick counter: hundredths of a second on both builds (clock ticks of
// times() on Linux, the performance counter scaled on Windows), so that each
// wait below lasts the same real time everywhere. Only differences of two
// readings mean anything.
uint32_t GetTickCount();

// How long the host waits for each answer of the chip, in ticks.
constexpr int32_t HandshakeBitTicks = 100;   // each of the 250 echoed handshake bits: 1 s
constexpr int32_t VersionBitTicks = 50;      // each of the 8 version bits: 0.5 s
constexpr int32_t RamChecksumTicks = 2500;   // the RAM checksum result: 25 s
constexpr int32_t EepromProgramTicks = 5000; // the EEPROM programming result: 50 s (the chip needs up to ~7 s)
constexpr int32_t EepromVerifyTicks = 2500;  // the EEPROM verify result: 25 s
// Pauses for MS modulo 65,536 milliseconds (the low 16 bits of MS), after
// FlushBeforeWait.
void DelayMilliseconds(uint32_t MS);

// ---- Chip reset ----
void ResetHardware();
void ResetDTR();
void ResetPin();
void OpenPin();
void ClosePin();

// ---- Handshake and detection ----
uint8_t IterateLFSR();
bool HardwareFound();
void FindAnyHardware();
void GetHardwareVersion();

// ---- Download ----
void TalkToHardware(int32_t LongCount, uint8_t Command);

// ---- Fast RAM loading ("-f") ----
// The download contact through our stage 2 (bootlink/stage2.h): stage 2
// through the boot ROM, then the image at stage 2's fast rate, checked and
// started by stage 2 as the ROM would. Failures as TalkToHardware's, and
// "Program not started on" for an image whose code is not at $0010.
void FastLoadToHardware(int32_t LongCount);
// The highest standard rate that gives stage 2 at least 16 chip clocks a
// bit at ChipClockHz, and never below 460,800.
int32_t ChooseFastRate(int64_t ChipClockHz);

}  // namespace bootlink
