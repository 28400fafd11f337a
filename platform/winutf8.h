// winutf8: the program's text is UTF-8 throughout; Win32 takes and gives
// names and messages in UTF-16 through its wide ("W") calls. These are the
// conversions at that border, for the Windows build only.
//
// The narrow ("A") calls would read and write text in the ANSI code page
// instead (1252 on a Western system), which cannot hold every name a user
// may give: an image named 画像.bin would come out of GetCommandLineA as
// "??.bin" and never open. So every name goes to the system as UTF-16 and
// every text from it comes back as UTF-8.
#pragma once

#ifndef _WIN32
#error "winutf8.h is for the Windows build"
#endif

#include <windows.h>

#include <string>
#include <string_view>

namespace winutf8 {

// MultiByteToWideChar from CP_UTF8. Text that is not valid UTF-8 cannot
// reach this (it comes from the UTF-16 command line), but would turn into
// U+FFFD rather than fail.
inline std::wstring Widen(std::string_view Text) {
  if (Text.empty()) return {};
  const int length = MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), wide.data(), length);
  return wide;
}

// WideCharToMultiByte to CP_UTF8.
inline std::string Narrow(std::wstring_view Text) {
  if (Text.empty()) return {};
  const int length =
      WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), nullptr, 0, nullptr, nullptr);
  std::string narrow(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), static_cast<int>(Text.size()), narrow.data(), length, nullptr,
                      nullptr);
  return narrow;
}

// The system's own message for a Win32 error code (FormatMessageW, in the
// user's language), as UTF-8 and as the system gives it, line end included;
// empty when the system has none.
inline std::string SystemMessage(DWORD Code) {
  wchar_t text[512] = {};
  const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0,
                                      text, sizeof text / sizeof text[0], nullptr);
  return Narrow(std::wstring_view(text, length));
}

}  // namespace winutf8
