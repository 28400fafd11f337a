/*
 * Thin file helpers: scratch folders, whole-file reads and writes, and 32-bit little-endian image
 * files.
 */
#include "tests/kit/files.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace kit {

std::string MakeTempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset.
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
  // mkdtemp fills in the XXXXXX in place, so pattern ends up as the new folder's name.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a folder like " + pattern);
  return pattern;
}

void RemoveTree(const std::string& dir) {
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Closing before the check means a failed final flush also throws.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

void WriteImage(const std::string& path, const std::vector<std::uint32_t>& longs) {
  std::string bytes;
  for (std::uint32_t value : longs) {
    // Lowest byte first: 0x2222 becomes the bytes 22 22 00 00.
    for (int b = 0; b < 4; ++b) bytes += static_cast<char>((value >> (8 * b)) & 0xFF);
  }
  WriteFile(path, bytes);
}

std::vector<std::uint32_t> ReadImage(const std::string& path) {
  const std::string bytes = ReadFile(path);
  // Integer division drops a short tail: a 9-byte file gives 2 longs.
  std::vector<std::uint32_t> longs(bytes.size() / 4);
  for (std::size_t i = 0; i < longs.size(); ++i) {
    for (std::size_t b = 0; b < 4; ++b) {
      // The unsigned char cast keeps a 0xFF byte from being sign-extended into the high bits.
      longs[i] |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[4 * i + b])) << (8 * b);
    }
  }
  return longs;
}

std::vector<std::uint32_t> SampleLongs(std::size_t count) {
  std::vector<std::uint32_t> longs;
  for (std::size_t i = 0; i < count; ++i) {
    const auto n = static_cast<std::uint32_t>(i);
    // By i % 3: i=0 gives 0, i=1 gives 0x80000000|7919, and i=2 gives ~2, which is 0xFFFFFFFD.
    longs.push_back(n % 3 == 0 ? n : n % 3 == 1 ? 0x80000000u | (n * 7919u) : ~n);
  }
  return longs;
}

}  // namespace kit
