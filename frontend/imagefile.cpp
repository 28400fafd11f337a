#include "frontend/imagefile.h"

#include <cstdio>

#ifdef _WIN32
#include <windows.h>

#include "platform/winutf8.h"
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "bootlink/bootlink.h"
#include "failreport/failreport.h"

namespace frontend {

using failreport::EInOutError;
using failreport::RaiseInOutError;
using failreport::WriteLine;

namespace {

void PrintListing(uint32_t Count) {
  char line[32];
  for (uint32_t i = 0; i < Count; ++i) {
    std::snprintf(line, sizeof line, "%u %05X", i, bootlink::Buffer[i]);
    WriteLine(line);
  }
}

// Longs in a file of Size bytes; one to three trailing bytes do not count.
// The count is announced before anything is read. An image the chip cannot
// take (no whole long, or more than its RAM holds) is refused right there,
// before the chip is ever contacted: sent anyway, either would leave the
// chip silent and the download reported as lost. Nothing is ever written
// past the buffer's end. CloseFile releases the file before the refusal.
template <typename TClose>
uint64_t AnnounceSize(uint64_t Size, TClose CloseFile) {
  const uint64_t n = Size / 4;
  WriteLine("File size : " + std::to_string(n));
  if (n == 0 || n > static_cast<uint64_t>(bootlink::MaxImageLongs)) {
    CloseFile();
    throw EInOutError(n == 0 ? "Image file is empty" : "Image file too large");
  }
  return n;
}

// After the block read of Got bytes for an image of N longs: "file read" and
// the whole longs that came, the file closed (CloseFile returns 0 or the
// error code of a failed close), and the image's longs made from their
// bytes. A file that yields fewer longs than its size announced (it shrank
// while it was read, or it is a special file that reports a size it does not
// have) is refused: sending it would send whatever the buffer held in place
// of the missing longs, and the download would look good.
template <typename TClose>
void FinishLoad(uint64_t N, uint64_t Got, TClose CloseFile) {
  WriteLine("file read" + std::to_string(Got / 4));
  if (const int code = CloseFile(); code != 0) RaiseInOutError(code);
  if (Got / 4 < N) throw EInOutError("Image file could not be read whole");
  // The file holds each long least significant byte first; the bytes were
  // read straight into the buffer, and each long is made from its own four
  // bytes in place, so that a big-endian host sends the same longs.
  auto* bytes = reinterpret_cast<const uint8_t*>(bootlink::Buffer.data());
  for (uint64_t i = 0; i < N; ++i) bootlink::Buffer[i] = LittleEndianLong(bytes + 4 * i);
  bootlink::LongCount = static_cast<int32_t>(N);
  PrintListing(static_cast<uint32_t>(N));
}

#ifndef _WIN32
// The folder part of Path ("." when it has none).
std::string FolderOf(const std::string& Path) {
  const size_t slash = Path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : Path.substr(0, slash);
}

// open(2) says only ENOENT both for a missing file and for a missing
// folder; the user is told which one it was.
[[noreturn]] void RaiseOpenError(const std::string& Path, int Code) {
  struct stat folder;
  if (Code == ENOENT && (stat(FolderOf(Path).c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode)))
    throw EInOutError("Invalid filename");
  RaiseInOutError(Code);
}
#endif

}  // namespace

uint32_t LittleEndianLong(const uint8_t* Bytes) {
  return static_cast<uint32_t>(Bytes[0]) | static_cast<uint32_t>(Bytes[1]) << 8 |
         static_cast<uint32_t>(Bytes[2]) << 16 | static_cast<uint32_t>(Bytes[3]) << 24;
}

#ifdef _WIN32

// The image is opened for reading only and without sharing: no other program
// may change it while it is read. CreateFileW takes the UTF-8 name as
// UTF-16, so that any name the user can type opens, not only those the ANSI
// code page can spell.
void LoadImageFile(const std::string& FileName) {
  const HANDLE file = CreateFileW(winutf8::Widen(FileName).c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) RaiseInOutError(static_cast<int>(GetLastError()));
  // Only a file on a disk has a size to go by: a pipe or a device (NUL,
  // CON, a COM port) opened by name is refused before anything is read.
  if (GetFileType(file) != FILE_TYPE_DISK) {
    CloseHandle(file);
    throw EInOutError("Not a regular file");
  }
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file, &size)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    RaiseInOutError(static_cast<int>(code));
  }
  const uint64_t n = AnnounceSize(static_cast<uint64_t>(size.QuadPart), [file] { CloseHandle(file); });
  DWORD got = 0;
  if (!ReadFile(file, bootlink::Buffer.data(), static_cast<DWORD>(n * 4), &got, nullptr)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    RaiseInOutError(static_cast<int>(code));
  }
  FinishLoad(n, got, [file] { return CloseHandle(file) ? 0 : static_cast<int>(GetLastError()); });
}

#else

// The image is opened for reading only: a file the user may read but not
// write loads normally. O_NONBLOCK keeps the open of a named pipe from
// waiting for a writer; only a regular file has a size to go by, so
// anything else (a pipe, a device) is refused before it is read.
void LoadImageFile(const std::string& FileName) {
  const int fd = open(FileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd == -1) RaiseOpenError(FileName, errno);
  struct stat info;
  if (fstat(fd, &info) == -1) {
    const int code = errno;
    close(fd);
    RaiseInOutError(code);
  }
  if (S_ISDIR(info.st_mode)) {
    close(fd);
    RaiseInOutError(EISDIR);
  }
  if (!S_ISREG(info.st_mode)) {
    close(fd);
    throw EInOutError("Not a regular file");
  }
  const uint64_t n = AnnounceSize(static_cast<uint64_t>(info.st_size), [fd] { close(fd); });
  // One block read straight into the buffer; read(2) may hand a block over
  // in pieces, so it is continued until the block is complete or the file
  // ends.
  auto* target = reinterpret_cast<char*>(bootlink::Buffer.data());
  const size_t wanted = static_cast<size_t>(n) * 4;
  size_t got = 0;
  while (got < wanted) {
    const ssize_t part = read(fd, target + got, wanted - got);
    if (part == 0) break;
    if (part < 0) {
      if (errno == EINTR) continue;
      const int code = errno;
      close(fd);
      RaiseInOutError(code);
    }
    got += static_cast<size_t>(part);
  }
  FinishLoad(n, got, [fd] { return close(fd) == -1 ? errno : 0; });
}

#endif

}  // namespace frontend
