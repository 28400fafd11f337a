// winportlist: the serial ports of a Windows machine.
//
// Every serial port driver enters its ports in the registry key
// HKEY_LOCAL_MACHINE\HARDWARE\DEVICEMAP\SERIALCOMM while they are present:
// one value per port, named after the kernel's device (\Device\Serial0,
// \Device\VCP0, ...), whose data is the port's name (COM3). That is the
// list of names a program can open, USB adapters and Bluetooth ports
// included, and nothing is opened to read it.
//
// The name Device Manager shows for a port ("USB Serial Port (COM3)") is the
// friendly name of its device in the Ports class; the device's own registry
// key holds the port's name as "PortName", which ties the two together.
// Ports whose device has no friendly name, or is of another class, are
// listed by their name alone.
#include <windows.h>
// windows.h first: setupapi.h needs its types.
#include <setupapi.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "platform/portlist.h"
#include "platform/portlisttext.h"
#include "platform/winutf8.h"

namespace {

// The Ports device class (COM and LPT ports), GUID_DEVCLASS_PORTS of
// devguid.h, spelled out so that no GUID has to be instantiated from a
// header.
const GUID PortsClass = {0x4d36e978, 0xe325, 0x11ce, {0xbf, 0xc1, 0x08, 0x00, 0x2b, 0xe1, 0x03, 0x18}};

// The text of registry data of type REG_SZ, Bytes long: up to its first NUL,
// which the data may or may not hold (the registry does not enforce it).
std::string RegistryText(const std::vector<wchar_t>& Data, DWORD Bytes) {
  const size_t limit = std::min<size_t>(Bytes / sizeof(wchar_t), Data.size());
  size_t length = 0;
  while (length < limit && Data[length] != L'\0') ++length;
  return winutf8::Narrow(std::wstring_view(Data.data(), length));
}

// A port's name as a key: Windows takes COM3 and com3 for the same port.
std::string NameKey(std::string Name) {
  for (char& c : Name)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return Name;
}

// The port names of SERIALCOMM's values; none when the key is missing
// (a machine that has never had a serial port).
std::vector<std::string> RegisteredPorts() {
  HKEY key;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_QUERY_VALUE, &key) !=
      ERROR_SUCCESS)
    return {};
  DWORD longestName = 0, longestData = 0;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &longestName, &longestData,
                   nullptr, nullptr);
  // A value name has at most 16,383 characters; the data is a port name.
  // The sizes grow when a port comes while the key is read (ERROR_MORE_DATA,
  // that value read again), a few times at most.
  std::vector<wchar_t> name(longestName + 1), data(longestData / sizeof(wchar_t) + 1);
  std::vector<std::string> ports;
  int regrowths = 0;
  for (DWORD index = 0;;) {
    DWORD nameLength = static_cast<DWORD>(name.size()), dataBytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    DWORD type = 0;
    const LONG result = RegEnumValueW(key, index, name.data(), &nameLength, nullptr, &type,
                                      reinterpret_cast<BYTE*>(data.data()), &dataBytes);
    if (result == ERROR_MORE_DATA && regrowths++ < 4) {
      name.resize(16384);
      data.resize(std::max<size_t>(data.size() * 2, dataBytes / sizeof(wchar_t) + 1));
      continue;
    }
    if (result != ERROR_SUCCESS && result != ERROR_MORE_DATA) break;  // ERROR_NO_MORE_ITEMS, or the key is gone
    if (result == ERROR_SUCCESS && type == REG_SZ) {
      const std::string port = RegistryText(data, dataBytes);
      if (!port.empty()) ports.push_back(port);
    }
    ++index;
  }
  RegCloseKey(key);
  return ports;
}

// A REG_SZ value of an open registry key, as UTF-8; empty when it is
// missing or of another type.
std::string RegistryValue(HKEY Key, const wchar_t* Name) {
  DWORD type = 0, bytes = 0;
  if (RegQueryValueExW(Key, Name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ) return {};
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1);
  bytes = static_cast<DWORD>(data.size() * sizeof(wchar_t));
  if (RegQueryValueExW(Key, Name, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &bytes) != ERROR_SUCCESS ||
      type != REG_SZ)
    return {};
  return RegistryText(data, bytes);
}

// A device's friendly name; empty when it has none.
std::string FriendlyName(HDEVINFO Devices, SP_DEVINFO_DATA& Device) {
  DWORD type = 0, bytes = 0;
  SetupDiGetDeviceRegistryPropertyW(Devices, &Device, SPDRP_FRIENDLYNAME, &type, nullptr, 0, &bytes);
  if (bytes == 0) return {};
  std::vector<wchar_t> data(bytes / sizeof(wchar_t) + 1);
  if (!SetupDiGetDeviceRegistryPropertyW(Devices, &Device, SPDRP_FRIENDLYNAME, &type,
                                         reinterpret_cast<BYTE*>(data.data()),
                                         static_cast<DWORD>(data.size() * sizeof(wchar_t)), &bytes) ||
      type != REG_SZ)
    return {};
  return RegistryText(data, bytes);
}

// The friendly names of the present devices of the Ports class, by port
// name (NameKey).
std::map<std::string, std::string> FriendlyNames() {
  std::map<std::string, std::string> names;
  const HDEVINFO devices = SetupDiGetClassDevsW(&PortsClass, nullptr, nullptr, DIGCF_PRESENT);
  if (devices == INVALID_HANDLE_VALUE) return names;
  SP_DEVINFO_DATA device{};
  device.cbSize = sizeof device;
  for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
    const HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_QUERY_VALUE);
    if (key == INVALID_HANDLE_VALUE) continue;
    const std::string port = RegistryValue(key, L"PortName");
    RegCloseKey(key);
    if (port.empty()) continue;
    const std::string friendly = FriendlyName(devices, device);
    if (!friendly.empty()) names.emplace(NameKey(port), friendly);
  }
  SetupDiDestroyDeviceInfoList(devices);
  return names;
}

}  // namespace

std::vector<std::string> SerialPortLines() {
  const std::vector<std::string> registered = RegisteredPorts();
  if (registered.empty()) return {};
  const std::map<std::string, std::string> friendly = FriendlyNames();
  // One line per name: two values naming the same port (which a driver
  // should not leave, but may) make one line.
  std::map<std::string, portlisttext::TPort> ports;
  for (const std::string& name : registered) {
    const std::string key = NameKey(name);
    if (ports.count(key) != 0) continue;
    const auto known = friendly.find(key);
    ports[key] = {name, {{"name", known == friendly.end() ? std::string() : known->second}}};
  }
  std::vector<portlisttext::TPort> list;
  for (auto& [key, port] : ports) list.push_back(std::move(port));
  return portlisttext::PortLines(std::move(list));
}
