// Loading of the image file into the engine's long image buffer.
#pragma once

#include <cstdint>
#include <string>

namespace frontend {

// Reads FileName (raw little-endian longs, 1 to 8,192 of them) into
// bootlink::Buffer in one block read, sets bootlink::LongCount and prints the
// file lines and a listing of every long. A file failure raises EInOutError.
void LoadImageFile(const std::string& FileName);

// The long that four bytes of the file hold, least significant byte first,
// whatever the byte order of the host.
uint32_t LittleEndianLong(const uint8_t* Bytes);

}  // namespace frontend
