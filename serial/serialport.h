// The serial port layer: one small set of routines over one serial device.
//
// Two variants sit side by side and offer the same names and types:
//   ttyport.cpp  - POSIX terminals (Linux), termios + ioctl
//   winport.cpp  - Win32 COM ports
// The layer keeps no state, prints nothing and raises nothing: open, the
// line settings, read and write report failure with -1, every other routine
// drops the results of its platform calls.
//
// This header holds the routines that both variants offer, the ones the
// protocol engine calls, and it includes no platform header: the engine
// sees types and names only. The POSIX variant's further routines (port
// state, RTS and the status lines) are in serial/ttyport.h.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32
// A Win32 HANDLE is pointer-wide; INVALID_HANDLE_VALUE is all bits set, so it
// compares equal to -1 whatever the width.
using TSerialHandle = intptr_t;
#else
// The POSIX file descriptor of the open device; -1 when opening failed.
using TSerialHandle = int32_t;
#endif

enum TParityType : int32_t { NoneParity = 0, OddParity = 1, EvenParity = 2 };

// A set over a one-member enumeration, held in a 32-bit word: bit 0 stands for
// RtsCtsFlowControl. The empty set (0) means no hardware flow control.
using TSerialFlags = uint32_t;
constexpr TSerialFlags RtsCtsFlowControl = 1u << 0;

TSerialHandle SerOpen(const std::string& DeviceName);
// Why the SerOpen or SerSetParams just before failed, as the user is told
// it: "No such file or directory", "Permission denied" (POSIX), "Port in use
// by another program", "Port in use by NAME (pid N)" (POSIX: a program that
// had the port open without locking it), "Not a serial port" (POSIX), or
// else the platform's own message for the error. Call it right after the
// failed call, before any other platform call can change the error it reads
// (errno, or GetLastError).
std::string SerLastError();
void SerClose(TSerialHandle Handle);
// Reads what has arrived, up to Count bytes, without waiting: 0 when nothing
// has; -1 on failure.
int32_t SerRead(TSerialHandle Handle, void* Buffer, int32_t Count);
// Waits up to TimeoutMs milliseconds for input, then reads what has arrived,
// up to Count bytes: 0 when nothing came in that time; -1 on failure (a line
// that has hung up included). The wait sleeps on the port: the process uses
// no CPU while the chip thinks.
int32_t SerReadWait(TSerialHandle Handle, void* Buffer, int32_t Count, int32_t TimeoutMs);
int32_t SerWrite(TSerialHandle Handle, const void* Buffer, int32_t Count);
// Sets the line: the rate (any rate from 1 bit/s up, as far as the port can
// run it), the frame and the flow control, with reads that never wait; both
// queues are discarded. 0 when the port took the settings, -1 when it
// refused them (SerLastError tells why).
int32_t SerSetParams(TSerialHandle Handle, int32_t BitsPerSec, int32_t ByteSize,
                     TParityType Parity, int32_t StopBits, TSerialFlags Flags);
// Changes the rate of a configured line and nothing else: the frame stays,
// and so do the bytes in either queue (unlike SerSetParams, which starts
// afresh). 0, or -1 when the port refused the rate (SerLastError tells why).
int32_t SerSetRate(TSerialHandle Handle, int32_t BitsPerSec);
void SerSetDTR(TSerialHandle Handle, bool State);
