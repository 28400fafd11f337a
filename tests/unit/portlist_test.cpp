// The port listing (platform/portlist.h) on the real POSIX platform layer,
// against a sysfs tree and a device folder that the test builds in a folder
// of its own, laid out as the kernel and udev lay out the real ones: class
// entries that link into the device tree, `device`, `driver` and
// `subsystem` links back up, relative /dev/serial/by-id links.
//
// Also the parts every platform's listing shares (platform/portlisttext.h),
// which the Windows variant relies on and which are tested here natively.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/portlist.h"
#include "platform/portlisttext.h"

namespace {

namespace fs = std::filesystem;

using Lines = std::vector<std::string>;

// ---- Building the trees ----

void WriteFile(const fs::path& File, const std::string& Text) {
  fs::create_directories(File.parent_path());
  std::ofstream(File, std::ios::binary) << Text;
}

// A link at At to Target, relative as the kernel and udev make them
// ("../../../bus/usb/drivers/cdc_acm"); Target is made as a folder when it is
// not there. A link that is there already stays.
void LinkTo(const fs::path& At, const fs::path& Target) {
  if (fs::is_symlink(fs::symlink_status(At))) return;
  fs::create_directories(At.parent_path());
  if (!fs::exists(Target)) fs::create_directories(Target);
  fs::create_symlink(Target.lexically_relative(At.parent_path()), At);
}

// A scratch folder holding sys/ and dev/, removed with the object.
class PortTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[] = "/tmp/chipfeed-portlist-XXXXXX";
    ASSERT_NE(mkdtemp(name), nullptr) << std::strerror(errno);
    Root = name;
    Sys = Root / "sys";
    Dev = Root / "dev";
    fs::create_directories(Sys / "class" / "tty");
    fs::create_directories(Dev);
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(Root, ignored);
  }

  // A device folder of sysfs (Path below sys/devices), bound to Driver of
  // Bus when Driver is given, on the bus Subsystem when that is given.
  fs::path Device(const std::string& Path, const std::string& Bus = "", const std::string& Driver = "",
                  const std::string& Subsystem = "") {
    const fs::path folder = Sys / "devices" / Path;
    fs::create_directories(folder);
    WriteFile(folder / "uevent", "");
    if (!Driver.empty()) LinkTo(folder / "driver", Sys / "bus" / Bus / "drivers" / Driver);
    if (!Subsystem.empty()) LinkTo(folder / "subsystem", Sys / "bus" / Subsystem);
    return folder;
  }

  // A tty as the kernel makes it: its folder in the `tty` folder of the
  // device it belongs to (or in devices/virtual/tty when it has none), the
  // class entry linking there, a `device` link back up, and its node in
  // dev/ (an ordinary file here).
  fs::path Tty(const std::string& Name, const fs::path& Parent) {
    const fs::path folder = Parent.empty() ? Sys / "devices" / "virtual" / "tty" / Name : Parent / "tty" / Name;
    fs::create_directories(folder);
    WriteFile(folder / "dev", "4:64\n");
    LinkTo(folder / "subsystem", Sys / "class" / "tty");
    if (!Parent.empty()) LinkTo(folder / "device", Parent);
    LinkTo(Sys / "class" / "tty" / Name, folder);
    WriteFile(Dev / Name, "");
    return folder;
  }

  // A UART of the serial core below the platform device serial8250, as
  // kernels from 6.5 on lay it out: the controller and port devices of the
  // serial-base bus between the hardware and the tty. Type is the `type`
  // file (0: no UART fitted).
  void Uart8250(int Index, const std::string& Type) {
    Device("platform/serial8250", "platform", "serial8250");
    Device("platform/serial8250/serial8250:0", "serial-base", "ctrl", "serial-base");
    const fs::path port = Device("platform/serial8250/serial8250:0/serial8250:0." + std::to_string(Index),
                                 "serial-base", "port", "serial-base");
    WriteFile(Tty("ttyS" + std::to_string(Index), port) / "type", Type + "\n");
  }

  // A USB device (Path below the host controller) with its descriptors'
  // IDs and, where given, strings.
  fs::path UsbDevice(const std::string& Path, const std::string& Vendor, const std::string& Product,
                     const std::string& Manufacturer, const std::string& ProductName, const std::string& Serial) {
    const fs::path device = Device("pci0000:00/0000:00:14.0/" + Path, "usb", "usb", "usb");
    WriteFile(device / "idVendor", Vendor + "\n");
    WriteFile(device / "idProduct", Product + "\n");
    if (!Manufacturer.empty()) WriteFile(device / "manufacturer", Manufacturer + "\n");
    if (!ProductName.empty()) WriteFile(device / "product", ProductName + "\n");
    if (!Serial.empty()) WriteFile(device / "serial", Serial + "\n");
    return device;
  }

  // A link of dev/serial/by-id to Target, as udev makes it (relative), or
  // as given (absolute).
  void ById(const std::string& Name, const std::string& Target) {
    fs::create_directories(Dev / "serial" / "by-id");
    fs::create_symlink(Target, Dev / "serial" / "by-id" / Name);
  }

  // A machine with a USB serial adapter, a USB CDC device, four 8250 UART
  // slots of which one is empty, and the virtual ttys every machine has.
  void BuildMachine() {
    // The root hub has IDs too: the walk up from a port stops below it.
    UsbDevice("usb1", "1d6b", "0002", "Linux 6.1.0 xhci-hcd", "xHCI Host Controller", "0000:00:14.0");
    UsbDevice("usb1/1-1", "0403", "6001", "FTDI", "FT232R USB UART", "A50285BI");
    Device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0", "usb", "ftdi_sio", "usb");
    Tty("ttyUSB0",
        Device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio", "usb-serial"));
    UsbDevice("usb1/1-2", "2e8a", "000a", "Raspberry Pi", "Pico", "E6614103E7");
    Tty("ttyACM0", Device("pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0", "usb", "cdc_acm", "usb"));
    Uart8250(0, "4");
    Uart8250(1, "0");
    Uart8250(2, "4");
    Uart8250(10, "4");
    for (const char* name : {"tty", "tty0", "tty1", "ptmx", "console"}) Tty(name, "");

    ById("usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", "../../ttyUSB0");
    ById("usb-Raspberry_Pi_Pico_E6614103E7-if00", "../../ttyACM0");
    ById("usb-Pico-console", (Dev / "ttyACM0").string());  // absolute, and first in order
    ById("usb-Gone_Adapter-if00-port0", "../../ttyUSB7");   // its node is gone

    // IDs above the sysfs root: a walk up must not reach them.
    WriteFile(Root / "idVendor", "dead\n");
    WriteFile(Root / "idProduct", "beef\n");
  }

  Lines List() const { return SerialPortLinesUnder(Sys.string(), Dev.string()); }

  fs::path Root, Sys, Dev;
};

// ---- The listing ----

TEST_F(PortTree, ListsEveryHardwarePortWithWhatTheSystemKnowsOfIt) {
  BuildMachine();
  const std::string dev = Dev.string();
  const Lines expected = {
      dev + "/ttyACM0  usb 2e8a:000a  manufacturer Raspberry Pi  product Pico  serial E6614103E7  driver cdc_acm"
            "  by-id " + dev + "/serial/by-id/usb-Pico-console",
      dev + "/ttyS0  driver serial8250",
      dev + "/ttyS2  driver serial8250",
      dev + "/ttyS10  driver serial8250",
      dev + "/ttyUSB0  usb 0403:6001  manufacturer FTDI  product FT232R USB UART  serial A50285BI  driver ftdi_sio"
            "  by-id " + dev + "/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0",
  };
  EXPECT_EQ(List(), expected);
  // A root written with a slash at its end names the same nodes.
  EXPECT_EQ(SerialPortLinesUnder(Sys.string() + "/", dev + "/"), expected);
}

// A UART's driver is its hardware's, whichever way the kernel lays the
// serial core's devices out; the USB strings are each optional.
TEST_F(PortTree, DriversAndDetailsOnOtherLayouts) {
  // Before Linux 6.5: the tty right below the platform device.
  WriteFile(Tty("ttyS0", Device("platform/serial8250", "platform", "serial8250")) / "type", "4\n");
  // A PL011 of a Raspberry Pi, on the AMBA bus.
  WriteFile(Tty("ttyAMA0", Device("platform/soc/fe201000.serial", "amba", "uart-pl011", "amba")) / "type", "32\n");
  // A USB device that reports no strings at all.
  UsbDevice("usb1/1-3", "1a86", "7523", "", "", "");
  Tty("ttyUSB3",
      Device("pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0/ttyUSB3", "usb-serial", "ch341-uart", "usb-serial"));
  // A port whose device has no driver bound.
  Tty("ttyUSB4", Device("pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB4"));

  const std::string dev = Dev.string();
  EXPECT_EQ(List(), (Lines{dev + "/ttyAMA0  driver uart-pl011", dev + "/ttyS0  driver serial8250",
                           dev + "/ttyUSB3  usb 1a86:7523  driver ch341-uart", dev + "/ttyUSB4"}));
}

TEST_F(PortTree, NoPortGivesNoLines) {
  EXPECT_EQ(List(), Lines{});  // empty folders
  for (const char* name : {"tty", "tty1", "ptmx", "console"}) Tty(name, "");
  Uart8250(0, "0");
  EXPECT_EQ(List(), Lines{});  // only virtual ttys and an empty UART slot
  EXPECT_EQ(SerialPortLinesUnder((Root / "nothing").string(), (Root / "none").string()), Lines{});
}

TEST_F(PortTree, TextFromADeviceReachesTheTerminalWithoutControlCharacters) {
  UsbDevice("usb1/1-1", "0403", "6001", "Ger\xC3\xA4t \xC2\x9B" "31m \x9B" "X",
            "Evil\x1B]0;pwned\x07\x1B[2J\r\nAdapter", "\x7F\x01");
  Tty("ttyUSB0", Device("pci0000:00/0000:00:14.0/usb1/1-1/1-1:1.0/ttyUSB0", "usb-serial", "ftdi_sio"));

  const Lines lines = List();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], Dev.string() +
                          "/ttyUSB0  usb 0403:6001  manufacturer Ger\xC3\xA4t ?31m ?X"
                          "  product Evil?]0;pwned??[2J??Adapter  serial ??  driver ftdi_sio");
  for (const char c : lines[0]) {
    const auto byte = static_cast<unsigned char>(c);
    EXPECT_TRUE(byte >= 0x20 && byte != 0x7F && byte != 0x9B) << "raw control byte " << int(byte);
  }
}

// Listing reads sysfs and looks at /dev, but opens no device node: opening
// a port can raise its DTR line and reset the chip on it. inotify reports
// every open of a file in dev/, by any path (the by-id links included).
TEST_F(PortTree, OpensNoDeviceNode) {
  BuildMachine();
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_NE(watch, -1) << std::strerror(errno);
  ASSERT_NE(inotify_add_watch(watch, Dev.c_str(), IN_OPEN), -1) << std::strerror(errno);
  const auto openedFiles = [&] {
    std::vector<std::string> names;
    alignas(inotify_event) char buffer[sizeof(inotify_event) + NAME_MAX + 1];
    ssize_t length;
    while ((length = read(watch, buffer, sizeof buffer)) > 0) {
      for (char* at = buffer; at < buffer + length;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if (event->len > 0 && (event->mask & IN_ISDIR) == 0) names.push_back(event->name);
        at += sizeof(inotify_event) + event->len;
      }
    }
    return names;
  };

  EXPECT_EQ(List().size(), 5u);
  EXPECT_EQ(openedFiles(), std::vector<std::string>{});

  // The watch does see an open through a by-id link.
  std::ifstream((Dev / "serial" / "by-id" / "usb-Raspberry_Pi_Pico_E6614103E7-if00").string());
  EXPECT_EQ(openedFiles(), std::vector<std::string>{"ttyACM0"});
  close(watch);
}

// ---- What every platform's listing shares ----

TEST(PortListText, NaturalOrder) {
  struct Case {
    const char* Before;
    const char* After;
  };
  const Case cases[] = {
      {"ttyS2", "ttyS10"},    {"COM9", "COM10"},      {"ttyACM0", "ttyUSB0"}, {"ttyS", "ttyS0"},
      {"ttyS1", "ttyS1a"},    {"ttyUSB1", "ttyUSB01"}, {"COM0", "COM00"},      {"a2b9c", "a2b10"},
      {"a99999999999999999999", "a100000000000000000000"},  // wider than any integer type
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(portlisttext::NaturalLess(c.Before, c.After)) << c.Before << " < " << c.After;
    EXPECT_FALSE(portlisttext::NaturalLess(c.After, c.Before)) << c.After << " < " << c.Before;
  }
  EXPECT_FALSE(portlisttext::NaturalLess("ttyS10", "ttyS10"));

  const Lines lines = portlisttext::PortLines({{"COM10", {}}, {"COM2", {{"name", "Bluetooth link (COM2)"}}},
                                               {"COM1", {{"name", ""}}}});
  EXPECT_EQ(lines, (Lines{"COM1", "COM2  name Bluetooth link (COM2)", "COM10"}));
}

TEST(PortListText, PrintableKeepsTextAndReplacesControls) {
  struct Case {
    std::string In, Out;
  };
  const Case cases[] = {
      {"FT232R USB UART", "FT232R USB UART"},
      {"\xE7\x94\xBB\xE5\x83\x8F \xF0\x9F\x94\x8C", "\xE7\x94\xBB\xE5\x83\x8F \xF0\x9F\x94\x8C"},  // CJK, emoji
      {"a\tb\nc\x1B[0m\x7F", "a?b?c?[0m?"},
      {"\xC2\x80\xC2\x9F\xC2\xA0", "??\xC2\xA0"},  // C1 out, NBSP kept
      {"\x9B" "2J", "?2J"},                  // a lone 8-bit CSI
      {"\xC0\xAF\xE0\x80\xAF", "?????"},     // overlong forms
      {"\xED\xA0\x80", "???"},               // a surrogate
      {"\xF4\x90\x80\x80", "????"},          // above U+10FFFF
      {"cut \xE2\x82", "cut ??"},            // a sequence cut short
      {std::string("nul\0in", 6), "nul?in"},
  };
  for (const Case& c : cases) EXPECT_EQ(portlisttext::Printable(c.In), c.Out) << c.In;
  EXPECT_EQ(portlisttext::TrimLineEnd("Pico\r\n\n"), "Pico");
  EXPECT_EQ(portlisttext::TrimLineEnd("two\nlines\n"), "two\nlines");
}

}  // namespace
