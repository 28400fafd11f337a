// posixportlist: the serial ports of a Linux machine, from sysfs.
//
// Every tty the kernel knows is an entry of /sys/class/tty. Those backed by
// hardware have a `device` link to the device they belong to; virtual
// consoles, pseudo-terminals and the console alias have none and are not
// ports. Of the rest, a UART driven by the kernel's serial core (ttyS*,
// ttyAMA*, ...) has a `type` file: 0 means no UART was found at that
// address. A PC's kernel offers ttyS0 to ttyS31 whether or not anything is
// fitted, so those are left out, or the list would be mostly dead ports.
//
// What else is known comes from the device tree above the tty: its driver,
// and for a USB adapter the vendor and product IDs and the strings the USB
// device reports, from the first device upwards that has idVendor and
// idProduct (the adapter itself, not the interface or the tty below it nor
// the hub above). udev's stable name in /dev/serial/by-id, a link to the
// node, is the name a script should use, so it is shown too.
//
// Only sysfs attributes and links are read, and /dev is only looked at (the
// by-id folder listed, its links resolved): no device node is opened.
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include "platform/portlist.h"
#include "platform/portlisttext.h"

namespace {

namespace fs = std::filesystem;

// A sysfs attribute holds at most a page; a longer file is not one.
constexpr std::streamsize AttributeLimit = 4096;

// The text of an attribute file without its line end; empty when the file
// is missing or cannot be read.
std::string ReadAttribute(const fs::path& File) {
  std::ifstream in(File, std::ios::binary);
  if (!in) return {};
  std::string text(static_cast<size_t>(AttributeLimit), '\0');
  in.read(text.data(), AttributeLimit);
  text.resize(static_cast<size_t>(in.gcount()));
  return portlisttext::TrimLineEnd(std::move(text));
}

// The last component of the link Link points to ("ftdi_sio" for a driver
// link into /sys/bus/usb-serial/drivers/ftdi_sio); empty when Link is no
// link.
std::string LinkName(const fs::path& Link) {
  std::error_code error;
  const fs::path target = fs::read_symlink(Link, error);
  return error ? std::string() : target.filename().string();
}

bool Exists(const fs::path& Path) {
  std::error_code error;
  return fs::exists(Path, error);
}

// Whether Path (resolved) lies below Root (resolved), not at it: the walks
// up the device tree never leave the sysfs they were given.
bool Below(const fs::path& Path, const fs::path& Root) {
  const fs::path relative = Path.lexically_relative(Root);
  return !relative.empty() && relative != "." && *relative.begin() != "..";
}

// The driver of the port's hardware. Since Linux 6.5 the serial core puts
// two devices of its own "serial-base" bus between a UART's tty and the
// hardware (the port and its controller, with the drivers "port" and
// "ctrl"), which would name every UART's driver "port": the name shown is
// the driver of the first device above them, as on older kernels.
std::string DriverOf(fs::path Device, const fs::path& Root) {
  while (Below(Device, Root) && LinkName(Device / "subsystem") == "serial-base") Device = Device.parent_path();
  return LinkName(Device / "driver");
}

// The USB device the port belongs to, if any: its IDs and strings.
void AddUsbDetails(fs::path Device, const fs::path& Root, portlisttext::TPort& Port) {
  for (; Below(Device, Root); Device = Device.parent_path()) {
    if (!Exists(Device / "idVendor") || !Exists(Device / "idProduct")) continue;
    const std::string vendor = ReadAttribute(Device / "idVendor"), product = ReadAttribute(Device / "idProduct");
    if (!vendor.empty() && !product.empty()) Port.Details.push_back({"usb", vendor + ":" + product});
    Port.Details.push_back({"manufacturer", ReadAttribute(Device / "manufacturer")});
    Port.Details.push_back({"product", ReadAttribute(Device / "product")});
    Port.Details.push_back({"serial", ReadAttribute(Device / "serial")});
    return;
  }
}

// The node each link of DevRoot/serial/by-id resolves to, with the first
// link's name (in natural order) for each: udev's links are relative
// ("../../ttyUSB0"), and a link of someone else's may be absolute; both
// resolve against the folder. A link left behind by a node that is gone
// resolves to nothing and names no port.
std::map<fs::path, std::string> ByIdLinks(const fs::path& DevRoot) {
  std::map<fs::path, std::string> links;
  const fs::path folder = DevRoot / "serial" / "by-id";
  std::error_code error;
  for (fs::directory_iterator entry(folder, error), end; !error && entry != end; entry.increment(error)) {
    if (!entry->is_symlink(error)) continue;
    const fs::path node = fs::weakly_canonical(entry->path(), error);
    if (error) continue;
    const std::string name = entry->path().filename().string();
    auto [known, added] = links.try_emplace(node, name);
    if (!added && portlisttext::NaturalLess(name, known->second)) known->second = name;
  }
  return links;
}

}  // namespace

std::vector<std::string> SerialPortLinesUnder(const std::string& SysRoot, const std::string& DevRoot) {
  std::error_code error;
  const fs::path sysRoot = fs::canonical(SysRoot, error);
  if (error) return {};
  // The printed names are DevRoot's own spelling ("/dev/ttyUSB0"), without
  // a doubled slash for a root given with one at its end.
  std::string devRoot = DevRoot;
  while (devRoot.size() > 1 && devRoot.back() == '/') devRoot.pop_back();
  const std::string devPrefix = devRoot == "/" ? devRoot : devRoot + "/";
  const std::map<fs::path, std::string> byId = ByIdLinks(devRoot);

  std::vector<portlisttext::TPort> ports;
  const fs::path ttyClass = sysRoot / "class" / "tty";
  for (fs::directory_iterator entry(ttyClass, error), end; !error && entry != end; entry.increment(error)) {
    const fs::path tty = entry->path();
    std::error_code linkError;
    if (!fs::is_symlink(fs::symlink_status(tty / "device", linkError))) continue;
    if (ReadAttribute(tty / "type") == "0") continue;

    const std::string name = tty.filename().string();
    portlisttext::TPort port{devPrefix + name, {}};
    const fs::path device = fs::canonical(tty / "device", linkError);
    if (!linkError) AddUsbDetails(device, sysRoot, port);
    port.Details.push_back({"driver", linkError ? LinkName(tty / "device" / "driver") : DriverOf(device, sysRoot)});
    const fs::path node = fs::weakly_canonical(fs::path(devPrefix + name), linkError);
    if (const auto link = byId.find(node); !linkError && link != byId.end())
      port.Details.push_back({"by-id", devPrefix + "serial/by-id/" + link->second});
    ports.push_back(std::move(port));
  }
  return portlisttext::PortLines(std::move(ports));
}

std::vector<std::string> SerialPortLines() { return SerialPortLinesUnder("/sys", "/dev"); }
