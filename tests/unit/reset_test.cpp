// The chip reset through a GPIO pin: the export and release of the pin and
// its pulses, on the fake pin files and clock. Every pin-file call is
// recorded with its fake time, so the sequences and their timing are checked
// exactly; nothing here needs root, a mount namespace or a real sysfs.
#include <cerrno>

#include "tests/unit/enginetest.h"

using namespace bootlink;
using namespace enginetest;
using fakeserial::Op;

namespace {

const std::string Gpio = "/sys/class/gpio/";

class PinResetTest : public EngineTest {
 protected:
  // The files sysfs shows for an exported pin of this name.
  void ExportedPin(const std::string& Pin) {
    fakeserial::PinFiles[Gpio + "export"] = {};
    fakeserial::PinFiles[Gpio + "unexport"] = {};
    fakeserial::PinFiles[Gpio + Pin + "/direction"] = {};
    fakeserial::PinFiles[Gpio + Pin + "/value"] = {};
  }
  static std::string& Contents(const std::string& File) { return fakeserial::PinFiles[Gpio + File].Contents; }
};

// The pin-file calls, one line each, paths below /sys/class/gpio/ and a
// write shown with the file it went to: "open export", "write export 186 = 3",
// "close export = 0"; "= -1" for a failure, "(truncate)" for the value file.
std::string PinLog() {
  std::map<TPinFile, std::string> names;
  std::string log;
  for (const fakeserial::Call& c : fakeserial::Calls) {
    const std::string name = c.Kind == Op::PinOpen ? c.Name.substr(c.Name.starts_with(Gpio) ? Gpio.size() : 0)
                             : names.count(c.Handle) ? names[c.Handle]
                                                     : "handle " + std::to_string(c.Handle);
    std::string bytes;
    for (uint8_t b : c.Bytes) bytes += b == '\n' ? std::string("\\n") : std::string(1, static_cast<char>(b));
    if (c.Kind == Op::PinOpen) {
      if (c.Result != -1) names[c.Result] = name;
      log += "open " + name + (c.Count == PinTruncate ? " (truncate)" : "") + (c.Result == -1 ? " = -1" : "") + "\n";
    } else if (c.Kind == Op::PinWrite) {
      log += "write " + name + " " + bytes + " = " + std::to_string(c.Result) + "\n";
    } else if (c.Kind == Op::PinClose) {
      log += "close " + name + " = " + std::to_string(c.Result) + "\n";
    }
  }
  return log;
}

// ---- Export and release ----

// Characters 5 to 104 of the setting, whatever they are, go to the export
// and unexport files exactly, without a line end; the setting names the
// folder of the direction file.
struct PortNumberCase {
  std::string Pin;
  std::string Number;
};

class PortNumberTest : public PinResetTest, public ::testing::WithParamInterface<PortNumberCase> {};

TEST_P(PortNumberTest, ExportAndReleaseWriteTheCharactersAfterTheFourth) {
  const auto& [pin, number] = GetParam();
  ResetPinPort = pin;
  ExportedPin(pin);
  OpenPin();
  ClosePin();
  const std::string count = std::to_string(number.size());
  EXPECT_EQ(Output(), Lines({"Portnumber : " + number, "Length of port string : " + count + " " + count + " bytes written",
                             "Portnumber : " + number}));
  EXPECT_EQ(PinLog(), "open export\nwrite export " + number + " = " + count + "\nclose export = 0\n" +
                          "open " + pin + "/direction\nwrite " + pin + "/direction out = 3\nclose " + pin +
                          "/direction = 0\n" + "open unexport\nwrite unexport " + number + " = " + count +
                          "\nclose unexport = 0\n");
  EXPECT_EQ(Contents("export"), number);
  EXPECT_EQ(Contents(pin + "/direction"), "out");
  EXPECT_EQ(Contents("unexport"), number);
  // Each "Portnumber" line is printed between the open and the write.
  const auto writes = fakeserial::CallsOf(Op::PinWrite);
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[0].Lines, LinesAtStart + 1);
  EXPECT_EQ(writes[2].Lines, LinesAtStart + 3);
  EXPECT_TRUE(fakeserial::CallsOf(Op::Open).empty()) << "the serial port has nothing to do with it";
}

INSTANTIATE_TEST_SUITE_P(PinReset, PortNumberTest,
                         ::testing::Values(PortNumberCase{"gpio186", "186"}, PortNumberCase{"gpio", ""},
                                           PortNumberCase{"pin17", "7"}, PortNumberCase{"", ""},
                                           PortNumberCase{"--", ""},
                                           PortNumberCase{"gpio" + std::string(120, '9'), std::string(100, '9')}));

// The kernel refuses the export of a pin that is exported already (EBUSY)
// or that it does not have (EINVAL), and a machine without the sysfs GPIO
// interface has no export file at all. None of it stops the run: the count
// -1 is the only trace, and the direction file is written all the same.
TEST_F(PinResetTest, ARefusedExportShowsOnlyInTheCount) {
  struct Case {
    const char* Name;
    bool ExportThere;
    int32_t WriteError;
    const char* Log;
  };
  for (const Case& c :
       {Case{"already exported", true, EBUSY, "open export\nwrite export 186 = -1\nclose export = 0\n"},
        Case{"no such pin", true, EINVAL, "open export\nwrite export 186 = -1\nclose export = 0\n"},
        Case{"no export file", false, 0, "open export = -1\nwrite handle -1 186 = -1\n"}}) {
    SCOPED_TRACE(c.Name);
    fakeserial::Reset();
    const size_t start = Output().size();
    ResetPinPort = "gpio186";
    ExportedPin("gpio186");
    if (c.ExportThere)
      fakeserial::PinFiles[Gpio + "export"].WriteError = c.WriteError;
    else
      fakeserial::PinFiles.erase(Gpio + "export");
    OpenPin();
    EXPECT_EQ(Output().substr(start), Lines({"Portnumber : 186", "Length of port string : 3 -1 bytes written"}));
    EXPECT_EQ(PinLog(), std::string(c.Log) +
                            "open gpio186/direction\nwrite gpio186/direction out = 3\nclose gpio186/direction = 0\n");
  }
}

// Neither the direction nor the unexport is looked at: a failure of either
// prints nothing and ends nothing.
TEST_F(PinResetTest, FailedDirectionAndUnexportWritesLeaveNoTrace) {
  ResetPinPort = "gpio186";
  ExportedPin("gpio186");
  fakeserial::PinFiles.erase(Gpio + "gpio186/direction");
  fakeserial::PinFiles[Gpio + "unexport"].WriteError = EINVAL;
  OpenPin();
  ClosePin();
  EXPECT_EQ(Output(), Lines({"Portnumber : 186", "Length of port string : 3 3 bytes written", "Portnumber : 186"}));
  EXPECT_EQ(PinLog(),
            "open export\nwrite export 186 = 3\nclose export = 0\nopen gpio186/direction = -1\n"
            "write handle -1 out = -1\nopen unexport\nwrite unexport 186 = -1\nclose unexport = 0\n");
}

// ---- The pulses ----

// A whole run resets the chip three times: before the detection handshake,
// after the version (the chip then runs its own program again), and before
// the download handshake. Each pulse writes "0", 25 ms later "1", each
// through its own open, write and close, and 90 ms pass before the next
// thing on the line. No pin file is open across any pause.
TEST_F(PinResetTest, AWholeRunExportsPulsesThreeTimesAndReleasesThePin) {
  ResetPinPort = "gpio186";
  ExportedPin("gpio186");
  Contents("gpio186/value") = "stale";
  ChipScript chip = GoodChip(2);
  chip.Acks = {chipmodel::Bit0};
  InstallChip(chip);
  Buffer[0] = 77;
  OpenPin();
  GetHardwareVersion();
  TalkToHardware(1, 1);
  ClosePin();

  EXPECT_EQ(Output(), Lines({"Portnumber : 186", "Length of port string : 3 3 bytes written", "reset gpio186",
                             "reset gpio186", "Hardware version 1 found on /dev/ttyS0.", "reset gpio186",
                             "Loading RAM", "Buffer length : 1", " i :0 Buffer[i] :77", "Verifying RAM",
                             "Portnumber : 186"}));
  std::string pulse;
  for (const char* digit : {"0", "1"})
    pulse += std::string("open gpio186/value (truncate)\nwrite gpio186/value ") + digit +
             "\\n = 2\nclose gpio186/value = 0\n";
  EXPECT_EQ(PinLog(), "open export\nwrite export 186 = 3\nclose export = 0\nopen gpio186/direction\n"
                      "write gpio186/direction out = 3\nclose gpio186/direction = 0\n" +
                          pulse + pulse + pulse + "open unexport\nwrite unexport 186 = 3\nclose unexport = 0\n");
  EXPECT_EQ(Contents("gpio186/value"), "1\n") << "the pin is left high";

  for (const fakeserial::Call& c : fakeserial::Calls) {
    if (c.Kind == Op::Delay) {
      EXPECT_EQ(c.PinFilesOpen, 0) << "a pin file held open across a pause";
    }
  }
  EXPECT_EQ(fakeserial::Calls.back().PinFilesOpen, 0);
  EXPECT_TRUE(fakeserial::CallsOf(Op::SetDTR).empty()) << "the GPIO pin replaces DTR";

  // The times, exactly: the value 0 lasts 25 ms, and the next thing on the
  // line (the handshake, or the close after the detection) comes 90 ms
  // after the 1.
  const auto& calls = fakeserial::Calls;
  int pulses = 0;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].Kind != Op::PinWrite || calls[i].Bytes != std::vector<uint8_t>{'0', '\n'}) continue;
    SCOPED_TRACE("pulse " + std::to_string(++pulses));
    const int high = fakeserial::FindCall(Op::PinWrite, i + 1);
    ASSERT_GT(high, 0);
    EXPECT_EQ(calls[high].TimeUs - calls[i].TimeUs, 25000u);
    size_t next = static_cast<size_t>(high) + 1;
    while (next < calls.size() && calls[next].Kind != Op::Write && calls[next].Kind != Op::Close) ++next;
    ASSERT_LT(next, calls.size());
    EXPECT_EQ(calls[next].Kind, pulses == 2 ? Op::Close : Op::Write);
    EXPECT_EQ(calls[next].TimeUs - calls[high].TimeUs, 90000u);
    // Its reset line is printed before the pulse begins.
    EXPECT_EQ(calls[i].Lines, LinesAtStart + (pulses == 1 ? 3 : pulses == 2 ? 4 : 6));
  }
  EXPECT_EQ(pulses, 3);
}

// Only "-" means DTR: every other setting, the empty one and "--" too, is
// a pin's folder, named whole in the reset line and in the value file's path.
TEST_F(PinResetTest, EverySettingButOneDashResetsThroughItsValueFile) {
  for (const std::string pin : {"gpio186", "", "--"}) {
    SCOPED_TRACE("setting \"" + pin + "\"");
    fakeserial::Reset();
    const size_t start = Output().size();
    ResetPinPort = pin;
    ExportedPin(pin);
    ResetHardware();
    EXPECT_EQ(Output().substr(start), Lines({"reset " + pin}));
    EXPECT_EQ(fakeserial::CallsOf(Op::PinOpen).front().Name, Gpio + pin + "/value");
    EXPECT_EQ(Contents(pin + "/value"), "1\n");
    EXPECT_TRUE(fakeserial::CallsOf(Op::SetDTR).empty());
  }
}

// ---- A reset that cannot happen ----

// A value file that is missing (the pin was never exported), that refuses
// to open, write or close, or that takes only part of the line, ends the run
// with an input/output error: not the abort, so the handshake does not turn
// it into "no chip", no "Program aborted" is printed, and the port stays as
// it was (open) for the report.
TEST_F(PinResetTest, AValueFileThatFailsEndsTheRunWithItsOwnMessage) {
  struct Case {
    const char* Name;
    bool Missing;
    int32_t OpenError, WriteError, CloseError;
    bool Short;  // the write takes one byte of two
    const char* Message;
    const char* Log;
  };
  for (const Case& c : {
           Case{"missing", true, 0, 0, 0, false, "File not found", "open gpio186/value (truncate) = -1\n"},
           Case{"open refused", false, EACCES, 0, 0, false, "Access denied", "open gpio186/value (truncate) = -1\n"},
           Case{"write refused", false, 0, EROFS, 0, false, "Access denied",
                "open gpio186/value (truncate)\nwrite gpio186/value 0\\n = -1\nclose gpio186/value = 0\n"},
           Case{"short write", false, 0, 0, 0, true, "Disk write error",
                "open gpio186/value (truncate)\nwrite gpio186/value 0\\n = 1\nclose gpio186/value = 0\n"},
           Case{"close refused", false, 0, 0, ENOSPC, false, "Disk full",
                "open gpio186/value (truncate)\nwrite gpio186/value 0\\n = 2\nclose gpio186/value = -1\n"},
       }) {
    SCOPED_TRACE(c.Name);
    fakeserial::Reset();
    const size_t start = Output().size();
    ResetPinPort = "gpio186";
    ExportedPin("gpio186");
    if (c.Missing) {
      fakeserial::PinFiles.erase(Gpio + "gpio186/value");
    } else {
      auto& value = fakeserial::PinFiles[Gpio + "gpio186/value"];
      value.OpenError = c.OpenError;
      value.WriteError = c.WriteError;
      value.CloseError = c.CloseError;
    }
    if (c.Short) fakeserial::FailCall(Op::PinWrite, 0, 1);
    InstallChip(GoodChip(1));
    try {
      GetHardwareVersion();
      ADD_FAILURE() << "no failure";
    } catch (const failreport::EInOutError& e) {
      EXPECT_STREQ(e.what(), c.Message);
    }
    EXPECT_EQ(Output().substr(start), Lines({"reset gpio186"}));
    EXPECT_EQ(PinLog(), c.Log);
    EXPECT_FALSE(AbortMode);
    EXPECT_TRUE(CommOpen);
    EXPECT_TRUE(fakeserial::CallsOf(Op::Write).empty()) << "nothing goes to the chip";
    EXPECT_TRUE(fakeserial::CallsOf(Op::Delay).empty());
    CommOpen = false;
  }
}

// A setting that would reach outside its own folder below /sys/class/gpio
// (a slash, a backslash, "." or "..") is refused at the first reset, before
// any file is touched; and OpenPin, which still writes the export, writes no
// direction file for it.
TEST_F(PinResetTest, ASettingThatLeavesItsFolderTouchesNoFileBelowIt) {
  for (const std::string pin : {"../../../tmp/x", "x/../gpio7", "gpio\\..\\..\\x", "..", "."}) {
    SCOPED_TRACE(pin);
    fakeserial::Reset();
    const size_t start = Output().size();
    ResetPinPort = pin;
    ExportedPin("gpio7");
    ExportedPin(pin);
    OpenPin();
    const std::string number = pin.size() > 4 ? pin.substr(4) : "";
    const std::string count = std::to_string(number.size());
    EXPECT_EQ(PinLog(), "open export\nwrite export " + number + " = " + count + "\nclose export = 0\n");
    fakeserial::Calls.clear();
    InstallChip(GoodChip(1));
    try {
      HardwareFound();
      ADD_FAILURE() << "no failure";
    } catch (const failreport::EInOutError& e) {
      EXPECT_STREQ(e.what(), "Invalid filename");
    }
    EXPECT_EQ(Output().substr(start), Lines({"Portnumber : " + number,
                                             "Length of port string : " + count + " " + count + " bytes written",
                                             "reset " + pin}));
    EXPECT_EQ(PinLog(), "");
    EXPECT_FALSE(AbortMode);
    EXPECT_TRUE(CommOpen);
    EXPECT_TRUE(fakeserial::CallsOf(Op::Write).empty());
    CommOpen = false;
  }
}

// udev gives a freshly exported pin's files their permissions a moment
// after the kernel makes them. An open of the direction or value file that
// is refused within 1 s of the export is tried again every 10 ms; after
// that, or for any other failure, the refusal counts at once.
TEST_F(PinResetTest, PermissionsThatComeLateAfterTheExportAreWaitedFor) {
  struct Case {
    const char* Name;
    int32_t Error;
    uint64_t GrantedAtUs;     // 0: never
    uint64_t ResetAtUs;       // when the first reset comes
    int DirectionOpens;       // opens of the direction file
    const char* Failure;      // the first reset's failure, "" for none
  };
  for (const Case& c : {Case{"granted after 300 ms", EACCES, 300000, 0, 31, ""},
                        Case{"granted after 990 ms", EPERM, 990000, 0, 100, ""},
                        Case{"never granted", EACCES, 0, 0, 101, "Access denied"},
                        Case{"another failure", EROFS, 0, 0, 1, "Access denied"},
                        Case{"refused long after the export", EACCES, 0, 2000000, 101, "Access denied"}}) {
    SCOPED_TRACE(c.Name);
    fakeserial::Reset();
    PinExported = false;
    ResetPinPort = "gpio186";
    ExportedPin("gpio186");
    for (const char* file : {"gpio186/direction", "gpio186/value"}) {
      auto& pin = fakeserial::PinFiles[Gpio + file];
      pin.OpenError = c.Error;
      pin.OpenErrorUntilUs = c.GrantedAtUs;
    }
    OpenPin();
    int directionOpens = 0;
    for (const auto& call : fakeserial::CallsOf(Op::PinOpen)) directionOpens += call.Name.ends_with("/direction");
    EXPECT_EQ(directionOpens, c.DirectionOpens);
    for (const auto& pause : fakeserial::CallsOf(Op::Delay)) EXPECT_EQ(pause.Count, 10);
    EXPECT_EQ(Contents("gpio186/direction"), c.GrantedAtUs ? "out" : "");
    if (c.ResetAtUs > fakeserial::NowUs) fakeserial::NowUs = c.ResetAtUs;
    const size_t valueOpensBefore = fakeserial::CallsOf(Op::PinOpen).size();
    InstallChip(GoodChip(1));
    if (*c.Failure == '\0') {
      GetHardwareVersion();
      EXPECT_EQ(Contents("gpio186/value"), "1\n");
    } else {
      try {
        GetHardwareVersion();
        ADD_FAILURE() << "no failure";
      } catch (const failreport::EInOutError& e) {
        EXPECT_STREQ(e.what(), c.Failure);
        EXPECT_EQ(e.Subject(), Gpio + "gpio186/value") << "the file is named for the everyday verdict";
      }
      EXPECT_EQ(fakeserial::CallsOf(Op::PinOpen).size(), valueOpensBefore + 1) << "no retry once the second is over";
      CommOpen = false;
    }
  }
}

}  // namespace
