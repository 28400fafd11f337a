// portlist: the serial ports of the machine, as lines for the user to read
// (chipfeed -l).
//
// Two variants sit side by side and offer the same name, like the rest of
// the platform layer:
//   posixportlist.cpp - the tty class of sysfs and the links of
//                       /dev/serial/by-id (Linux)
//   winportlist.cpp   - the registry's SERIALCOMM map and SetupAPI's Ports
//                       class (Windows)
// Neither opens a port: listing reads what the system says about its ports,
// so it cannot disturb a port another program is using, nor reset a chip
// through a DTR line that opening would raise.
//
// Each line begins with the name to give to -d; what else the system knows
// about the port follows, each item after two blanks. Text that came from a
// device (a USB product name, say) is printable: control characters and
// broken UTF-8 come out as '?', so that a device cannot send escape
// sequences to the user's terminal.
//
// This header includes no platform header.
#pragma once

#include <string>
#include <vector>

// The lines to print, one per port, in natural order (COM2 before COM10,
// ttyS2 before ttyS10); empty when the machine has no serial port.
std::vector<std::string> SerialPortLines();

#ifndef _WIN32
// SerialPortLines with the roots of sysfs and of the device folder as
// parameters: SerialPortLines() is SerialPortLinesUnder("/sys", "/dev").
// A root that is missing or unreadable gives no lines.
std::vector<std::string> SerialPortLinesUnder(const std::string& SysRoot, const std::string& DevRoot);
#endif
