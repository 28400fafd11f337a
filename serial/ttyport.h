// ttyport: what the POSIX serial layer offers beyond the routines that both
// variants share (serial/serialport.h): the port's complete state, RTS, the
// status lines and fsync. Nothing in chipfeed's own run calls them; they
// belong to the same layer and are tested with it. POSIX only: the state
// record holds the platform's termios.
#pragma once

#ifdef _WIN32
#error "ttyport.h is for the POSIX build"
#endif

#include <termios.h>

#include <cstdint>

#include "serial/serialport.h"

// The POSIX variant's complete port state: modem lines and terminal settings.
struct TSerialState {
  uint32_t LineState;
  termios tios;
};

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
