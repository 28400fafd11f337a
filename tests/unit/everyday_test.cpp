// The everyday face's own pieces: the image checks made before the chip is
// touched, held against the simulated chip's model of the boot loader (a
// working of the loader's rules written apart from chipfeed's), the verdict
// line, and the hints.
#include "frontend/everyday.h"

#include "sim/chipmodel.h"
#include "tests/unit/enginetest.h"

namespace {

using EverydayTest = EngineTest;

// Puts an image where the checks read it: the longs go into Buffer and their number into
// LongCount.
void Load(const std::vector<uint32_t>& Longs) {
  std::copy(Longs.begin(), Longs.end(), bootlink::Buffer.begin());
  bootlink::LongCount = static_cast<int32_t>(Longs.size());
}

// The image with the checksum byte at $0005 set so that the loader's sum
// comes out at 0 (after any change to the rest).
std::vector<uint32_t> Resealed(std::vector<uint32_t> Longs) {
  // Byte $0005 is bits 8 to 15 of long 1, and zeroing it first makes the sum cover only the rest.
  Longs[1] &= ~0x0000FF00u;
  const unsigned sum = static_cast<unsigned>(chipmodel::ByteSum(chipmodel::LoadedRam(Longs)));
  // The byte is the sum's complement modulo 256. A rest summing to 0x37 gives 0xC9, and 0x37 +
  // 0xC9 = 0x100, which is 0 modulo 256. Thanks to the mask, a rest already at 0 gives 0 rather
  // than 0x100.
  Longs[1] |= ((0x100u - sum) & 0xFFu) << 8;
  return Longs;
}

TEST_F(EverydayTest, AnImageTheLoaderWouldNotStartIsNamedWithItsFault) {
  const std::vector<uint32_t> good = chipmodel::SampleImage(100);
  std::vector<uint32_t> elsewhere = good;
  // pbase is the upper half of long 1, and any value other than $0010 moves the code.
  elsewhere[1] = (elsewhere[1] & 0x0000FFFFu) | (0x0020u << 16);  // pbase $0020
  std::vector<uint32_t> markersBelowRam = good;
  markersBelowRam[2] = (markersBelowRam[2] & 0x0000FFFFu) | (0x0004u << 16);  // dbase 4: a marker at $FFFC (ROM)
  std::vector<uint32_t> markersOverTheImage = good;
  markersOverTheImage[2] = (markersOverTheImage[2] & 0x0000FFFFu) | (0x0040u << 16);  // over longs 14 and 15
  struct Case {
    const char* Name;
    std::vector<uint32_t> Longs;
    std::string Fault;
  };
  // Only one fault is named. With both a wrong pbase and a wrong checksum, the checksum is
  // reported, and images under four longs fail on length before anything else. Markers outside RAM
  // or over the image are not faults.
  for (const Case& c : {
           Case{"a good program", good, ""},
           Case{"the smallest good program", chipmodel::SampleImage(7), ""},
           Case{"all of RAM", chipmodel::SampleImage(8192), ""},
           Case{"a checksum off by one", chipmodel::SampleImage(100, true), "checksum is wrong"},
           Case{"code elsewhere, checksum right", Resealed(elsewhere), "code does not start at $0010"},
           Case{"code elsewhere, checksum wrong", elsewhere, "checksum is wrong"},
           Case{"markers partly in ROM", Resealed(markersBelowRam), ""},
           Case{"markers over the image", Resealed(markersOverTheImage), ""},
           Case{"three longs", {1, 2, 3}, "shorter than its 16-byte header"},
           Case{"one long", {0}, "shorter than its 16-byte header"},
           Case{"the header alone, zero (no marker lands in RAM)", {0, 0, 0, 0}, "code does not start at $0010"},
       }) {
    SCOPED_TRACE(c.Name);
    Load(c.Longs);
    EXPECT_EQ(frontend::ImageFault(), c.Fault);
    // Images shorter than the header have no loader sum to compare.
    if (c.Longs.size() >= 4) {
      // The loader's own working agrees on the checksum.
      const bool sumGood = chipmodel::ByteSum(chipmodel::LoadedRam(c.Longs)) == 0;
      EXPECT_EQ(sumGood, c.Fault != "checksum is wrong");
    }
  }
}

// The time is given in microseconds and shown rounded to a tenth of a second: 4 950 001 µs gives
// 5.0, and 14 049 999 µs gives 14.0. The mode picks the wording: 1 loads RAM and starts, 2
// programs and verifies EEPROM, and 3 does both and starts.
TEST(EverydayVerdict, OneLinePerModeWithTheWholeRunsTime) {
  EXPECT_EQ(frontend::VerdictLine(1, 2048, "/dev/ttyUSB0", 2404000),
            "Loaded 2048 longs into RAM on /dev/ttyUSB0 in 2.4 s; program started");
  EXPECT_EQ(frontend::VerdictLine(2, 16, "COM3", 4950001),
            "Programmed 16 longs into EEPROM on COM3 in 5.0 s; verified");
  EXPECT_EQ(frontend::VerdictLine(3, 8192, "/dev/ttyS1", 14049999),
            "Programmed 8192 longs into EEPROM on /dev/ttyS1 in 14.0 s; verified; program started");
  EXPECT_EQ(frontend::VerdictLine(1, 7, "p", 0), "Loaded 7 longs into RAM on p in 0.0 s; program started");
}

// The first hint is chosen by the reason and, for some reasons, by the line rate. For example, a
// lost chip at 921600 suggests a lower -b, while at 115200 it points to the cable.
TEST_F(EverydayTest, HintsSayWhatToTryAndAreNeverMoreThanTwo) {
  struct Case {
    std::string Reason;
    int32_t Rate;
    std::string FirstHintHas;
  };
  for (const Case& c : {
           Case{"Unable to open /dev/ttyUSB0: Permission denied", 115200, "dialout"},
           Case{"Unable to open /dev/ttyUSB9: No such file or directory", 115200, "chipfeed -l"},
           Case{"Unable to open /dev/ttyUSB0: Port in use by minicom (pid 42)", 115200, "close the program"},
           Case{"Unable to configure /dev/ttyUSB0: Invalid argument", 3000000, "line rate"},
           Case{"No Propeller hardware found on /dev/ttyUSB0", 115200, "TX and RX"},
           Case{"Hardware lost on /dev/ttyUSB0", 921600, "lower -b"},
           Case{"Hardware lost on /dev/ttyUSB0", 115200, "cable"},
           Case{"RAM checksum error on /dev/ttyUSB0", 460800, "lower -b"},
           Case{"EEPROM verify error on COM3", 115200, "EEPROM"},
           Case{"x.bin: not a program image (checksum is wrong)", 115200, "boot loader"},
           Case{"x.bin: Image file too large", 115200, "8,192 longs"},
           Case{"Unknown argument: -p", 115200, "usage"},
           Case{"Invalid line rate: 12k", 115200, "300 to 4000000"},
       }) {
    SCOPED_TRACE(c.Reason);
    bootlink::LineRate = c.Rate;
    const std::vector<std::string> hints = frontend::HintsFor(c.Reason);
    ASSERT_FALSE(hints.empty());
    EXPECT_LE(hints.size(), 2u);
    EXPECT_NE(hints[0].find(c.FirstHintHas), std::string::npos) << hints[0];
  }
  bootlink::LineRate = 115200;
  // With no chip found, the second hint depends on the rate too: power at 115200, a lower -b at
  // 460800.
  const auto noChip = frontend::HintsFor("No Propeller hardware found on /dev/ttyUSB0");
  ASSERT_EQ(noChip.size(), 2u);
  EXPECT_NE(noChip[1].find("3.3 V"), std::string::npos);
  bootlink::LineRate = 460800;
  EXPECT_NE(frontend::HintsFor("No Propeller hardware found on /dev/ttyUSB0")[1].find("lower -b"), std::string::npos);
}

}  // namespace
