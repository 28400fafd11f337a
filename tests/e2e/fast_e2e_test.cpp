// Fast RAM loading ("-f") end to end: the real chipfeed loads its stage 2
// through the simulated chip's boot ROM, and stage 2 runs on the chip's
// emulated cogs, which take the image on their pins at the fast rate, check
// it and start it. chipsim's record holds what the cogs did: each cog start,
// the exchanges at each rate, and hub RAM and the clock when the program was
// started.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chipmodel.h"
#include "tests/kit/chip.h"
#include "tests/kit/files.h"
#include "tests/kit/lines.h"
#include "tests/kit/process.h"
#include "tests/kit/record.h"
#include "tests/kit/transcript.h"

namespace {

using kit::Exact;
using kit::Lines;

class FastE2E : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = kit::MakeTempDir("chipfeed-fast"); }
  void TearDown() override { kit::RemoveTree(dir_); }

  kit::Outcome Run(const std::vector<std::string>& chipOptions, const std::vector<std::string>& args) {
    return kit::RunUnderChip(dir_, chipOptions, args, 120);
  }

  std::string dir_;
};

const kit::Json& Download(const kit::Outcome& Outcome) { return kit::Contacts(Outcome.Record).at(1); }

// The expected output of a good "-f" run: the start lines, the listing and
// the detection as always; then stage 2 in place of the ROM download, the
// fast rate, and the longs as the download lists them.
Lines FastRun(const std::string& Image, const std::string& Port, const std::vector<std::uint32_t>& Longs,
              int Rate) {
  Lines lines = kit::StartAndListing(Image, Port, 1, Longs);
  kit::Append(lines, kit::Detection(Port, 1));
  kit::Append(lines, kit::Exactly({"reset DTR", "Loading stage 2", "Fast rate : " + std::to_string(Rate),
                                   "Loading RAM", "Buffer length : " + std::to_string(Longs.size())}));
  kit::Append(lines, kit::Exactly(kit::SentLines(Longs)));
  kit::Append(lines, kit::Exactly({"Verifying RAM"}));
  return lines;
}

std::vector<double> Replies(const kit::Json& Exchange) {
  std::vector<double> replies;
  for (const kit::Json& r : kit::Items(Exchange, "replies")) replies.push_back(r.Value);
  return replies;
}

// The exchanges at the ROM's rate come first: the calibration bytes, as many
// as went out before the host heard stage 2's answer (a host kept from
// running for a moment sends one more, which stage 2 lets go by). How many
// there are, and how many bytes the host sent in them.
struct Calibration {
  std::size_t Exchanges = 0;
  std::uint64_t HostBytes = 0;
  std::size_t Replies = 0;
};

Calibration CalibrationOf(const std::vector<kit::Json>& Exchanges, double RomRate) {
  Calibration c;
  while (c.Exchanges < Exchanges.size() && kit::Number(Exchanges[c.Exchanges], "rate") == RomRate) {
    c.HostBytes += static_cast<std::uint64_t>(kit::Number(Exchanges[c.Exchanges], "host_bytes"));
    c.Replies += Replies(Exchanges[c.Exchanges]).size();
    ++c.Exchanges;
  }
  return c;
}

// At each clock the chip's oscillator may have, stage 2 measures it, the
// host takes the highest standard rate that gives 16 clocks a bit (never
// below 460,800), and the user's program starts with hub RAM exactly as the
// boot ROM would have left it.
TEST_F(FastE2E, LoadsAndStartsTheImageAtEachClock) {
  struct Case {
    const char* Mhz;
    std::size_t Longs;
    int Rate;
  };
  for (const Case& c : {Case{"8", 1000, 500000}, Case{"12", 3000, 576000}, Case{"20", 8192, 1000000}}) {
    SCOPED_TRACE(std::string(c.Mhz) + " MHz");
    const std::string image = dir_ + "/image.bin";
    const std::vector<std::uint32_t> longs = kit::MakeImage(image, c.Longs);
    const kit::Outcome out = Run({"--pace", "--rcfast", c.Mhz}, {"-f", "-b", "230400", image});
    ASSERT_EQ(out.Run.Status, 0) << out.Run.Out << out.Run.Err;
    Lines expected = FastRun(image, out.Port, longs, c.Rate);
    expected.insert(expected.begin() + 3, Exact(" line rate : 230400"));
    EXPECT_EQ(kit::CompareOutput(out.Run.Out, expected), "");

    const kit::Json& d = Download(out);
    EXPECT_EQ(kit::Number(d, "command"), 1);
    EXPECT_EQ(kit::Text(d, "checksum"), "ok") << "stage 2 itself, through the ROM";
    EXPECT_TRUE(kit::Flag(d, "launched"));
    EXPECT_EQ(kit::Number(d, "line_rate"), 230400);
    // The exchanges: the clock measured at the ROM's rate (two bytes), ready
    // at the fast rate, then one ok per block and one for the whole image.
    const auto& exchanges = kit::Items(d, "exchanges");
    const Calibration calibration = CalibrationOf(exchanges, 230400);
    ASSERT_GE(calibration.Exchanges, 1u);
    EXPECT_EQ(calibration.Replies, 2u) << "the clock, in two bytes";
    const std::size_t blocks = (c.Longs + 2047) / 2048;
    ASSERT_EQ(exchanges.size(), calibration.Exchanges + 1 + blocks + 1);
    std::uint64_t sent = 0;
    for (std::size_t i = calibration.Exchanges; i < exchanges.size(); ++i) {
      EXPECT_EQ(kit::Number(exchanges[i], "rate"), c.Rate);
      EXPECT_EQ(Replies(exchanges[i]), std::vector<double>{0xF8}) << "exchange " << i;
      sent += static_cast<std::uint64_t>(kit::Number(exchanges[i], "host_bytes"));
    }
    // Each long once, in blocks of 2,048 with 6 longs of framing each, the
    // calibration byte at the fast rate, and the last block's 6 longs.
    EXPECT_EQ(sent, 1 + 4 * (c.Longs + (c.Longs % 2) + 6 * blocks + 6));
    bool secondCog = false;
    for (const kit::Json& e : kit::Items(d, "cog_events"))
      secondCog = secondCog || kit::Text(e, "text").starts_with("cog 1 started: code $0040");
    EXPECT_TRUE(secondCog) << "stage 2 takes the image with two cogs";
    // Started as the ROM starts a program: RAM zero-filled, $FFF9FFFF below
    // dbase, the clock as the image's header says (RCFAST here).
    EXPECT_GE(kit::Number(d, "program_started_ms"), kit::Number(d, "launch_ms"));
    EXPECT_EQ(kit::Text(d, "ram_at_start"), chipmodel::RamHash(chipmodel::LoadedRam(longs)));
    EXPECT_EQ(kit::Number(d, "ram_sum_at_start"), 0);
    EXPECT_EQ(kit::Number(d, "clock_at_start"), longs[1] & 0xFF);
    EXPECT_NE(out.Run.Err.find("it started a program of its own"), std::string::npos) << out.Run.Err;
  }
}

TEST_F(FastE2E, QuietSaysTheFastRateInItsVerdict) {
  const std::string image = dir_ + "/image.bin";
  kit::MakeImage(image, 500);
  const kit::Outcome out = Run({"--rcfast", "12"}, {"-q", "-f", image});
  ASSERT_EQ(out.Run.Status, 0) << out.Run.Err;
  const std::vector<std::string> lines = kit::SplitLines(out.Run.Out);
  ASSERT_EQ(lines.size(), 1u) << out.Run.Out;
  EXPECT_TRUE(lines[0].starts_with("Loaded 500 longs into RAM on " + out.Port + " in ")) << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" s; program started; fast at 576000 baud")) << lines[0];
}

// A block that arrives damaged is sent again and taken; damaged twice, the
// run ends with the RAM checksum error, and nothing starts.
TEST_F(FastE2E, ADamagedBlockIsSentAgainOnce) {
  const std::string image = dir_ + "/image.bin";
  const std::vector<std::uint32_t> longs = kit::MakeImage(image, 300);
  // The bytes that reach stage 2: the calibration bytes at the ROM's rate
  // (as many as went out before it answered), the one at the fast rate, then
  // the first block; its byte 100 is well inside it.
  for (int times : {1, 2}) {
    SCOPED_TRACE(times == 1 ? "once" : "twice");
    // Counted from the first byte that reaches stage 2's pins: give the
    // chip the numbers after the calibration bytes, found from a clean run.
    // How many calibration bytes go out depends on when stage 2 starts
    // answering, one more or less from run to run; byte 100 of the block
    // is a data byte either way.
    const kit::Outcome clean = Run({"--pace"}, {"-f", image});
    ASSERT_EQ(clean.Run.Status, 0) << clean.Run.Out;
    // The calibration bytes at the ROM's rate, and the one at the fast rate.
    const std::uint64_t before = CalibrationOf(kit::Items(Download(clean), "exchanges"), 115200).HostBytes + 1;
    const std::uint64_t block = 4 * (longs.size() + 6);
    std::vector<std::string> chip{"--pace", "--only-contact", "2"};
    for (int t = 0; t < times; ++t) {
      chip.push_back("--corrupt-program-byte");
      chip.push_back(std::to_string(before + 100 + t * block));
    }
    const kit::Outcome out = Run(chip, {"-f", image});
    const kit::Json& d = Download(out);
    const auto& seen = kit::Items(d, "exchanges");
    const Calibration calibration = CalibrationOf(seen, 115200);
    ASSERT_GE(seen.size(), calibration.Exchanges + 2);
    EXPECT_EQ(Replies(seen[calibration.Exchanges + 1]), std::vector<double>{0x80})
        << "the damaged block is asked for again";
    if (times == 1) {
      EXPECT_EQ(out.Run.Status, 0) << out.Run.Out;
      EXPECT_EQ(kit::Text(d, "ram_at_start"), chipmodel::RamHash(chipmodel::LoadedRam(longs)));
    } else {
      EXPECT_EQ(out.Run.Status, 217);
      EXPECT_NE(out.Run.Out.find("RAM checksum error on " + out.Port + "\nProgram aborted\n"), std::string::npos)
          << out.Run.Out;
      EXPECT_EQ(kit::Number(d, "program_started_ms"), -1);
    }
  }
}

// What stage 2 finds wrong with the image itself, as the ROM would, it says;
// and a stage 2 that never runs leaves the host without an answer.
TEST_F(FastE2E, FailuresOfTheImageOrOfStage2EndWithTheirReasons) {
  const std::string image = dir_ + "/image.bin";
  std::vector<std::uint32_t> elsewhere = kit::MakeImage(image, 200);
  elsewhere[1] = (elsewhere[1] & 0x000000FFu) | 0x00200000u;  // pbase $0020
  elsewhere[1] |= ((0x100u - static_cast<unsigned>(chipmodel::ByteSum(chipmodel::LoadedRam(elsewhere)))) & 0xFF) << 8;
  struct Case {
    const char* Name;
    std::vector<std::string> Chip;
    std::string Image;  // "wrong": a checksum off by one; "elsewhere": pbase $0020
    std::string Reason;
  };
  for (const Case& c : {Case{"a wrong checksum", {}, "wrong", "RAM checksum error on "},
                        Case{"code not at $0010", {}, "elsewhere", "Program not started on "},
                        Case{"stage 2 never runs", {"--no-cogs"}, "good", "Hardware lost on "}}) {
    SCOPED_TRACE(c.Name);
    if (c.Image == "wrong") kit::MakeImage(image, 200, {"--wrong-checksum"});
    if (c.Image == "elsewhere") kit::WriteImage(image, elsewhere);
    if (c.Image == "good") kit::MakeImage(image, 200);
    const kit::Outcome out = Run(c.Chip, {"-f", image});
    EXPECT_EQ(out.Run.Status, 217);
    EXPECT_NE(out.Run.Out.find(c.Reason + out.Port + "\nProgram aborted\nAn unhandled exception occurred at $"),
              std::string::npos)
        << out.Run.Out;
    EXPECT_EQ(kit::Number(Download(out), "program_started_ms"), -1) << "nothing started";
  }
}

}  // namespace
