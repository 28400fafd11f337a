// Files of the tests: scratch folders, whole-file reads and writes, and
// images of longs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kit {

// A fresh folder under $TMPDIR (or /tmp) named after `prefix`; RemoveTree
// takes it away with its contents.
std::string MakeTempDir(const std::string& prefix = "chipfeed-test");
void RemoveTree(const std::string& dir);

// The whole file, byte for byte; "" when it cannot be read.
std::string ReadFile(const std::string& path);
// Makes or replaces a file; throws std::runtime_error when it cannot.
void WriteFile(const std::string& path, const std::string& bytes);

// An image file: the longs as 32-bit little-endian words, nothing else.
void WriteImage(const std::string& path, const std::vector<std::uint32_t>& longs);
// The whole longs of a file; one to three bytes after the last are ignored,
// as chipfeed ignores them.
std::vector<std::uint32_t> ReadImage(const std::string& path);

// Longs for images the chip need not accept as a program (chipsim
// --accept-any-image): small values, values with the top bit set, and
// values that use every byte lane.
std::vector<std::uint32_t> SampleLongs(std::size_t count);

}  // namespace kit
