// The values the Windows serial layer hands to SetCommState, SetCommTimeouts
// and PurgeComm, and the path it opens. Built natively: the records are
// plain data, checked here field by field.
#include "serial/wincommsettings.h"

#include <gtest/gtest.h>

#include <cstddef>

namespace {

// Everything but the listed fields must stay zero: a field left over from
// an earlier setting (XON/XOFF, DSR sensitivity, abort on error) would make
// the line behave differently from what the engine expects.
void ExpectOnlyFrameFieldsSet(const TCommDcb& Dcb) {
  EXPECT_EQ(Dcb.wReserved, 0);
  EXPECT_EQ(Dcb.XonLim, 0);
  EXPECT_EQ(Dcb.XoffLim, 0);
  EXPECT_EQ(Dcb.XonChar, 0);
  EXPECT_EQ(Dcb.XoffChar, 0);
  EXPECT_EQ(Dcb.ErrorChar, 0);
  EXPECT_EQ(Dcb.EofChar, 0);
  EXPECT_EQ(Dcb.EvtChar, 0);
  EXPECT_EQ(Dcb.wReserved1, 0);
}

TEST(WinCommSettings, EngineLineIs115200EightNoneOneWithReadsThatNeverWait) {
  const TCommSettings s = BuildCommSettings(115200, 8, NoneParity, 1, 0);
  EXPECT_EQ(s.Dcb.DCBlength, 28u);
  EXPECT_EQ(s.Dcb.BaudRate, 115200u);
  EXPECT_EQ(s.Dcb.Flags, 0x1u) << "fBinary alone: no flow control, DTR and RTS left to the program";
  EXPECT_EQ(s.Dcb.ByteSize, 8);
  EXPECT_EQ(s.Dcb.Parity, 0) << "NOPARITY";
  EXPECT_EQ(s.Dcb.StopBits, 0) << "ONESTOPBIT";
  ExpectOnlyFrameFieldsSet(s.Dcb);

  EXPECT_EQ(s.Timeouts.ReadIntervalTimeout, 0xFFFFFFFFu);
  EXPECT_EQ(s.Timeouts.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(s.Timeouts.ReadTotalTimeoutConstant, 0u);
  EXPECT_EQ(s.Timeouts.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(s.Timeouts.WriteTotalTimeoutConstant, 0u);

  EXPECT_EQ(s.PurgeFlags, 0x0Cu) << "PURGE_RXCLEAR | PURGE_TXCLEAR";
}

// The records mirror the Win32 layout byte for byte (winport.cpp also checks
// the sizes against the real headers when it is compiled for Windows).
TEST(WinCommSettings, RecordsHaveTheWin32Layout) {
  EXPECT_EQ(sizeof(TCommDcb), 28u);
  EXPECT_EQ(offsetof(TCommDcb, Flags), 8u);
  EXPECT_EQ(offsetof(TCommDcb, ByteSize), 18u);
  EXPECT_EQ(offsetof(TCommDcb, EvtChar), 25u);
  EXPECT_EQ(sizeof(TCommTimeoutValues), 20u);
}

struct RateCase {
  int32_t Asked;
  uint32_t Applied;
};

class WinCommRate : public testing::TestWithParam<RateCase> {};

TEST_P(WinCommRate, EveryRateGoesToTheDriverAsItIsAndNoRateRunsAt9600) {
  const RateCase c = GetParam();
  EXPECT_EQ(BuildCommSettings(c.Asked, 8, NoneParity, 1, 0).Dcb.BaudRate, c.Applied) << "asked " << c.Asked;
}

INSTANTIATE_TEST_SUITE_P(
    Table, WinCommRate,
    testing::Values(RateCase{110, 110}, RateCase{300, 300}, RateCase{600, 600}, RateCase{1200, 1200},
                    RateCase{2400, 2400}, RateCase{4800, 4800}, RateCase{14400, 14400}, RateCase{19200, 19200},
                    RateCase{38400, 38400}, RateCase{56000, 56000}, RateCase{57600, 57600},
                    RateCase{115200, 115200}, RateCase{128000, 128000}, RateCase{256000, 256000},
                    // any other rate too: DCB.BaudRate is a plain number, the driver says
                    // what it can run; 0 and negative values name no rate and run at 9600
                    RateCase{9600, 9600}, RateCase{230400, 230400}, RateCase{460800, 460800},
                    RateCase{921600, 921600}, RateCase{50, 50}, RateCase{1800, 1800}, RateCase{115201, 115201},
                    RateCase{4000000, 4000000}, RateCase{0, 9600}, RateCase{-5, 9600}, RateCase{-115200, 9600}));

// The read that waits: a total time-out alone (ReadFile of one byte returns
// as soon as it is there); 0 or below, the read that never waits.
TEST(WinCommWait, AReadThatWaitsHasOnlyItsTotalTimeout) {
  const TCommTimeoutValues waiting = CommWaitTimeouts(25);
  EXPECT_EQ(waiting.ReadIntervalTimeout, 0u);
  EXPECT_EQ(waiting.ReadTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(waiting.ReadTotalTimeoutConstant, 25u);
  EXPECT_EQ(waiting.WriteTotalTimeoutMultiplier, 0u);
  EXPECT_EQ(waiting.WriteTotalTimeoutConstant, 0u);
  for (int32_t none : {0, -1}) {
    const TCommTimeoutValues polling = CommWaitTimeouts(none);
    EXPECT_EQ(polling.ReadIntervalTimeout, 0xFFFFFFFFu);
    EXPECT_EQ(polling.ReadTotalTimeoutConstant, 0u);
    EXPECT_EQ(polling.ReadTotalTimeoutMultiplier, 0u);
  }
  EXPECT_EQ(CommWaitTimeouts(0).ReadIntervalTimeout, BuildCommSettings(115200, 8, NoneParity, 1, 0).Timeouts.ReadIntervalTimeout);
}

struct FrameCase {
  int32_t ByteSize;
  TParityType Parity;
  int32_t StopBits;
  uint8_t WantByteSize;
  uint8_t WantParity;
  uint8_t WantStopBits;
};

class WinCommFrame : public testing::TestWithParam<FrameCase> {};

TEST_P(WinCommFrame, DataBitsParityAndStopBits) {
  const FrameCase c = GetParam();
  const TCommSettings s = BuildCommSettings(115200, c.ByteSize, c.Parity, c.StopBits, 0);
  EXPECT_EQ(s.Dcb.ByteSize, c.WantByteSize);
  EXPECT_EQ(s.Dcb.Parity, c.WantParity);
  EXPECT_EQ(s.Dcb.StopBits, c.WantStopBits);
  EXPECT_EQ(s.Dcb.Flags, DcbBinary) << "parity is never checked on input: fParity stays clear";
}

INSTANTIATE_TEST_SUITE_P(Table, WinCommFrame,
                         testing::Values(
                             // data bits: 4..7 kept, everything else 8
                             FrameCase{4, NoneParity, 1, 4, 0, 0}, FrameCase{5, NoneParity, 1, 5, 0, 0},
                             FrameCase{6, NoneParity, 1, 6, 0, 0}, FrameCase{7, NoneParity, 1, 7, 0, 0},
                             FrameCase{3, NoneParity, 1, 8, 0, 0}, FrameCase{9, NoneParity, 1, 8, 0, 0},
                             FrameCase{0, NoneParity, 1, 8, 0, 0}, FrameCase{-7, NoneParity, 1, 8, 0, 0},
                             // parity: the ordinal is the Win32 code
                             FrameCase{8, OddParity, 1, 8, 1, 0}, FrameCase{8, EvenParity, 1, 8, 2, 0},
                             // stop bits: only 2 gives TWOSTOPBITS; 1.5 cannot be asked for
                             FrameCase{8, NoneParity, 2, 8, 0, 2}, FrameCase{8, NoneParity, 0, 8, 0, 0},
                             FrameCase{8, NoneParity, 3, 8, 0, 0}, FrameCase{7, EvenParity, 2, 7, 2, 2}));

TEST(WinCommSettings, RtsCtsFlowControlGatesOutputOnCtsAndHandsRtsToTheDriver) {
  const TCommDcb with = BuildCommSettings(115200, 8, NoneParity, 1, RtsCtsFlowControl).Dcb;
  EXPECT_EQ(with.Flags, 0x1u | 0x4u | 0x2000u) << "fBinary, fOutxCtsFlow, fRtsControl = RTS_CONTROL_HANDSHAKE";
  // Only bit 0 of the set means anything.
  const TCommDcb other = BuildCommSettings(115200, 8, NoneParity, 1, 0x2).Dcb;
  EXPECT_EQ(other.Flags, 0x1u);
}

// The path handed to CreateFileW. "\\.\" in front reaches every port; a name
// that carries it already must not get it twice, or it names nothing.
TEST(WinCommDevicePath, ThePrefixGoesInFrontOfNamesWithoutIt) {
  struct Case {
    const char* Name;
    const char* Path;
  };
  for (const Case& c : {Case{"COM1", R"(\\.\COM1)"}, Case{"COM12", R"(\\.\COM12)"},
                        Case{R"(\\.\COM3)", R"(\\.\COM3)"}, Case{R"(\\.\COM255)", R"(\\.\COM255)"},
                        // only the whole prefix counts: a part of it is just a strange name
                        Case{R"(\\COM3)", R"(\\.\\\COM3)"}, Case{R"(.\COM3)", R"(\\.\.\COM3)"},
                        Case{R"(\\.\)", R"(\\.\)"}, Case{"", R"(\\.\)"}})
    EXPECT_EQ(CommDevicePath(c.Name), c.Path) << "name " << c.Name;
}

// "Unable to open PORT: WHY": a missing port and a port that another
// program holds are told apart in the program's own words; everything else
// in the system's, without the line end FormatMessage puts after it.
TEST(WinCommOpenError, MissingAndBusyPortsInOwnWordsTheRestInTheSystems) {
  struct Case {
    uint32_t Code;
    std::string SystemText;
    std::string Why;
  };
  for (const Case& c : {
           Case{2, "The system cannot find the file specified.\r\n", "No such file or directory"},
           Case{3, "The system cannot find the path specified.\r\n", "No such file or directory"},
           Case{5, "Access is denied.\r\n", "Port in use by another program"},
           Case{32, "The process cannot access the file because it is being used by another process.\r\n",
                "Port in use by another program"},
           Case{123, "The filename, directory name, or volume label syntax is incorrect. \r\n",
                "The filename, directory name, or volume label syntax is incorrect."},
           Case{31, "A device attached to the system is not functioning.\n",
                "A device attached to the system is not functioning."},
           Case{1167, "The device is not connected.", "The device is not connected."},
           Case{0x20000001, "", "The port does not run at this line rate"},
           Case{0xE0001234, "", "Windows error 3758101044"},
           Case{87, "\r\n", "Windows error 87"}}) {
    EXPECT_EQ(CommOpenErrorText(c.Code, c.SystemText), c.Why) << "code " << c.Code;
  }
}

}  // namespace
