// ttyport: what the POSIX serial layer offers beyond the routines that both
// variants share (serial/serialport.h): the port's complete state, RTS, the
// status lines and fsync, which nothing in chipfeed's own run calls (they
// belong to the same layer and are tested with it); and the look for other
// programs that hold a port, which SerOpen makes. POSIX only: the state
// record holds the platform's termios.
#pragma once

#ifdef _WIN32
#error "ttyport.h is for the POSIX build"
#endif

#include <sys/types.h>
#include <termios.h>

#include <cstdint>
#include <string>

#include "serial/serialport.h"

// The POSIX variant's complete port state: modem lines and terminal settings.
struct TSerialState {
  uint32_t LineState;
  termios tios;
};

#ifdef __linux__
// The kernel's terminal record with the speeds as plain numbers, for the
// ioctls TCGETS2 and TCSETS2 (asm-generic/termbits.h), through which a line
// runs at a rate that has no speed code of its own (c_cflag's speed bits
// BOTHER, TermiosAnyRate). glibc's <termios.h> has a struct of its own by the
// name termios and cannot be included together with the kernel's header, so
// the record is declared here, field for field.
struct termios2 {
  tcflag_t c_iflag;
  tcflag_t c_oflag;
  tcflag_t c_cflag;
  tcflag_t c_lflag;
  cc_t c_line;
  cc_t c_cc[19];
  speed_t c_ispeed;
  speed_t c_ospeed;
};
constexpr tcflag_t TermiosAnyRate = 0010000;  // BOTHER
#endif

// Masks handed to the modem-line ioctls of SerSetDTR and SerSetRTS.
extern const uint32_t DTR;
extern const uint32_t RTS;

void SerFlush(TSerialHandle Handle);
TSerialState SerSaveState(TSerialHandle Handle);
void SerRestoreState(TSerialHandle Handle, TSerialState State);
void SerSetRTS(TSerialHandle Handle, bool State);
bool SerGetCTS(TSerialHandle Handle);
bool SerGetDSR(TSerialHandle Handle);
bool SerGetRI(TSerialHandle Handle);

// Another process that has the character device Device open, as
// "NAME (pid N)", looked up in ProcRoot (normally /proc) as fuser does;
// "" when there is none that we may see. Leaves out the process Self, and a
// process that also holds the master side of the same pseudo-terminal (the
// far end of the line, such as a simulated chip).
std::string SerPortHolder(const std::string& ProcRoot, dev_t Device, pid_t Self);
