// Command line and start lines of chipfeed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace frontend {

// The front end's own settings; CommString, ResetPinPort and LineRate live
// in the engine.
extern int16_t Mode;
extern std::string FileName;

// Whether ParseCommandLine printed the usage text. A run that stops at the
// command line without it (no "-d", or a mistyped switch) did nothing its
// caller asked for, and ends as a failure; one that was asked for the usage
// text ends normally.
extern bool UsageShown;
// Why a command line with "-d" is no valid one, as the line printed before
// "No valid command line": "Unknown argument: -p", "Invalid line rate: 12k";
// empty otherwise.
extern std::string CommandLineFault;
// "-b RATE" was given (and valid): the start lines name the rate.
extern bool RateGiven;
// "-q": the everyday face, one verdict line instead of the full story.
extern bool Quiet;

// The process's arguments; number 0 is the program itself and never looked at.
extern std::vector<std::string> Arguments;

// What the command line asks for besides a download, looked at before
// anything is printed: "-V" or "--version", "-l". Each ignores the rest of
// the command line; "-h" (and an empty first argument) wins over both.
enum class TRequest { Download, Version, PortList };
TRequest Request();
// Whether "-q" is on the command line.
bool QuietAsked();

// The usage text: seven segments joined by a line feed followed by a carriage
// return (238 characters), printed as one piece with one line end after it.
std::string UsageText();

// Reads Arguments into Mode, CommString, ResetPinPort, LineRate and
// FileName. Returns false when the run stops here (after the usage text,
// without "-d", or with a CommandLineFault).
bool ParseCommandLine();

// Splits a Windows command-line text into its items: runs of characters 1 to
// 32 separate them; a double quote switches quoting and is dropped; two double
// quotes in a row are dropped together. The first item is the program path.
std::vector<std::string> SplitCommandLine(std::string_view Text);

}  // namespace frontend
