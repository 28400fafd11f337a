// Unit tests of the simulated chip: a scripted host drives chipmodel byte by
// byte on a fake clock and checks what the chip answers and records.
#include "chipmodel.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// The scripted host, with its own clock in milliseconds.
double g_clock = 0;

Bytes Feed(const Bytes& bytes, double stepMs = 0.1) {
  Bytes replies;
  for (std::uint8_t byte : bytes) {
    g_clock += stepMs;
    const int reply = chipmodel::Receive(byte, g_clock);
    if (reply >= 0) replies.push_back(static_cast<std::uint8_t>(reply));
  }
  return replies;
}

// The host's 509 handshake bytes: 0xF9, the register's results 1..250, 258 x 0xF9.
Bytes HostHandshake() {
  Bytes bytes{0xF9};
  std::uint8_t lfsr = chipmodel::LfsrSeed;
  for (int i = 0; i < 250; ++i) bytes.push_back(static_cast<std::uint8_t>(0xFE | chipmodel::IterateLfsr(lfsr)));
  bytes.insert(bytes.end(), 258, 0xF9);
  return bytes;
}

// What a good chip answers: the register's results 251..500, then the version.
Bytes ChipAnswer(std::uint8_t version) {
  std::uint8_t lfsr = chipmodel::LfsrSeed;
  for (int i = 0; i < 250; ++i) chipmodel::IterateLfsr(lfsr);
  Bytes bytes;
  for (int i = 0; i < 250; ++i) bytes.push_back(static_cast<std::uint8_t>(0xFE | chipmodel::IterateLfsr(lfsr)));
  for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(0xFE | ((version >> i) & 1)));
  return bytes;
}

Bytes Longs(const std::vector<std::uint32_t>& values) {
  Bytes bytes;
  for (std::uint32_t v : values) {
    const Bytes one = chipmodel::EncodeLong(v);
    bytes.insert(bytes.end(), one.begin(), one.end());
  }
  return bytes;
}

// A chip that takes any longs and answers every acknowledgement at once:
// for the cases about the wire, not about the image or the loader's times.
chipmodel::Chip Lenient() {
  chipmodel::Chip chip;
  chip.AcceptAnyImage = true;
  chip.AckDelayMs = 0;
  return chip;
}

// The real loader's rules, but every acknowledgement ready at once.
chipmodel::Chip StrictNoWait() {
  chipmodel::Chip chip;
  chip.AckDelayMs = 0;
  return chip;
}

void Begin(const chipmodel::Faults& faults = {}, const chipmodel::Chip& chip = {}) {
  chipmodel::Configure(faults, chip);
  chipmodel::Reset();
  g_clock = 1000;
  chipmodel::StartContact(g_clock, "reset");
}

// Handshake, command, count and the longs, as the host sends them.
void Download(std::uint32_t command, const std::vector<std::uint32_t>& image) {
  Feed(HostHandshake());
  Feed(Longs({command, static_cast<std::uint32_t>(image.size())}));
  Feed(Longs(image));
}

// One echo byte at time `ms`; the chip's answer, -1 for none.
int EchoAt(double ms) {
  g_clock = ms;
  return chipmodel::Receive(0xF9, ms);
}

// The acknowledgements to one echo byte per wait, as long as the chip
// answers them with 0xFE.
Bytes AnswerEveryWait() {
  Bytes acks;
  while (chipmodel::CurrentPhase() == chipmodel::Phase::Ack) {
    const Bytes one = Feed({0xF9}, 25);
    if (one.size() != 1) break;
    acks.push_back(one[0]);
  }
  return acks;
}

// `image` with its pbase word set to `pbase` and the checksum byte moved by
// the same amount the other way, so that the byte sum stays what it was.
std::vector<std::uint32_t> WithPbase(std::vector<std::uint32_t> image, std::uint32_t pbase) {
  const std::uint32_t old = image[1] >> 16;
  const std::uint32_t change = (pbase & 0xFF) + (pbase >> 8) - (old & 0xFF) - (old >> 8);
  const std::uint32_t checksum = ((image[1] >> 8) - change) & 0xFF;
  image[1] = (image[1] & 0xFFu) | (checksum << 8) | (pbase << 16);
  return image;
}

const chipmodel::Contact& Last() { return chipmodel::Contacts().back(); }

TEST(ChipModelWire, LongEncodingMatchesTheLineFormat) {
  struct Case {
    std::uint32_t value;
    Bytes bytes;
  };
  const Case cases[] = {
      {0, {0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}},
      {1, {0x93, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}},
      {2, {0x9A, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}},
      {3, {0x9B, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xF2}},
      {0xFFFFFFFF, {0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xDB, 0xFB}},
      {0x80000000, {0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0x92, 0xFA}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chipmodel::EncodeLong(c.value), c.bytes) << c.value;
  }
  for (std::uint32_t value : {0u, 1u, 5u, 0x12345678u, 0xDEADBEEFu, 0x7FFFFFFFu, 0xFFFFFFFFu}) {
    const Bytes bytes = chipmodel::EncodeLong(value);
    std::uint32_t decoded = 0;
    for (int i = 0; i < 11; ++i) {
      std::uint32_t bits = 0;
      ASSERT_TRUE(chipmodel::DecodeLongByte(i, bytes[i], bits));
      decoded |= bits << (3 * i);
    }
    EXPECT_EQ(decoded, value);
  }
}

TEST(ChipModelWire, MalformedLongBytesAreRefused) {
  struct Case {
    int index;
    std::uint8_t byte;
    bool ok;
  };
  const Case cases[] = {
      {0, 0x92, true},  {0, 0xDB, true},  {0, 0xF9, false}, {0, 0x00, false}, {0, 0xFE, false},
      {0, 0xB2, false}, {0, 0x96, false}, {9, 0xF2, false}, {10, 0xF2, true}, {10, 0xFB, true},
      {10, 0x92, false}, {10, 0xF6, false}, {10, 0xF9, false},
  };
  for (const Case& c : cases) {
    std::uint32_t bits = 0;
    EXPECT_EQ(chipmodel::DecodeLongByte(c.index, c.byte, bits), c.ok)
        << "index " << c.index << " byte " << int(c.byte);
  }
}

TEST(ChipModelWire, ShiftRegisterFromTheSeed) {
  std::uint8_t lfsr = chipmodel::LfsrSeed;
  std::vector<int> bits;
  for (int i = 0; i < 16; ++i) bits.push_back(chipmodel::IterateLfsr(lfsr));
  EXPECT_EQ(bits, (std::vector<int>{0, 1, 0, 1, 1, 1, 0, 0, 1, 1, 1, 1, 0, 1, 0, 1}));
  const Bytes answer = ChipAnswer(1);
  const Bytes first16(answer.begin(), answer.begin() + 16);
  EXPECT_EQ(first16, (Bytes{0xFE, 0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE, 0xFF,
                            0xFF, 0xFF}));
}

TEST(ChipModelHandshake, AnswersSequenceAndVersion) {
  for (int v : {1, 2, 128, 0}) {
    const auto version = static_cast<std::uint8_t>(v);
    chipmodel::Faults faults;
    faults.Version = version;
    Begin(faults);
    EXPECT_EQ(Feed(HostHandshake()), ChipAnswer(version)) << int(version);
    EXPECT_TRUE(Last().VersionSent);
    EXPECT_EQ(Last().HandshakeBitsOk, 250u);
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Command);
  }
  // Version 1 is FF then seven FE.
  const Bytes answer = ChipAnswer(1);
  EXPECT_EQ(Bytes(answer.begin() + 250, answer.end()), (Bytes{0xFF, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE, 0xFE}));
}

TEST(ChipModelHandshake, ReplyFaults) {
  struct Case {
    const char* name;
    chipmodel::Faults faults;
    int changed;            // reply index (0-based) that differs, -1: none
    std::uint8_t expected;  // its value
    std::size_t count;      // replies sent
  };
  chipmodel::Faults flip;
  flip.FlipReply = 100;
  chipmodel::Faults bad;
  bad.BadReplyAt = 250;
  bad.BadReplyByte = 0x00;
  chipmodel::Faults silent;
  silent.Silent = true;
  const Bytes good = ChipAnswer(1);
  const Case cases[] = {
      {"flip", flip, 99, static_cast<std::uint8_t>(good[99] ^ 1), 258},
      {"bad byte", bad, 249, 0x00, 258},
      {"silent", silent, -1, 0, 0},
  };
  for (const Case& c : cases) {
    Begin(c.faults);
    const Bytes replies = Feed(HostHandshake());
    ASSERT_EQ(replies.size(), c.count) << c.name;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      EXPECT_EQ(replies[i], static_cast<int>(i) == c.changed ? c.expected : good[i]) << c.name << " at " << i;
    }
  }
}

TEST(ChipModelHandshake, WrongHostBytesSilenceTheChip) {
  struct Case {
    const char* name;
    std::size_t position;  // byte of the host's handshake to corrupt
    int byte;              // its new value; -1: the bit inverted
    std::string rejection;
  };
  const Case cases[] = {
      {"no leading F9", 0, 0xFE, "expected 0xF9 to begin the handshake, got 0xFE"},
      {"first bit wrong", 1, 0xFF, "handshake bit 1: expected 0xFE, got 0xFF"},
      {"last bit wrong", 250, -1, "handshake bit 250: expected 0xFF, got 0xFE"},
      {"noise in the echo run", 300, 0x00, "expected 0xF9 while answering the handshake, got 0x00"},
  };
  for (const Case& c : cases) {
    Begin();
    Bytes host = HostHandshake();
    host[c.position] = static_cast<std::uint8_t>(c.byte < 0 ? host[c.position] ^ 1 : c.byte);
    const Bytes replies = Feed(host);
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Rejected) << c.name;
    EXPECT_EQ(Last().Rejection, c.rejection) << c.name;
    EXPECT_LT(replies.size(), 258u) << c.name;
    // Silent from then on.
    EXPECT_TRUE(Feed(Bytes(5, 0xF9)).empty()) << c.name;
  }
}


TEST(ChipModelDownload, CommandsCountsLongsAndAcknowledgements) {
  struct Case {
    const char* name;
    std::uint32_t command;
    chipmodel::Faults faults;
    Bytes acks;  // replies to one echo byte per wait
  };
  chipmodel::Faults ram, prog, verify;
  ram.FailRam = true;
  prog.FailEepromProgram = true;
  verify.FailEepromVerify = true;
  const Case cases[] = {
      {"ram", 1, {}, {0xFE}},
      {"eeprom", 2, {}, {0xFE, 0xFE, 0xFE}},
      {"ram and eeprom", 3, {}, {0xFE, 0xFE, 0xFE}},
      {"ram checksum fails", 1, ram, {0xFF}},
      {"programming fails", 2, prog, {0xFE, 0xFF}},
      {"verify fails", 3, verify, {0xFE, 0xFE, 0xFF}},
  };
  const std::vector<std::uint32_t> image{1, 0xFFFFFFFF, 0x80000000, 77, 0};
  for (const Case& c : cases) {
    Begin(c.faults, Lenient());
    Feed(HostHandshake());
    EXPECT_TRUE(Feed(Longs({c.command, static_cast<std::uint32_t>(image.size())})).empty());
    EXPECT_TRUE(Feed(Longs(image)).empty());
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Ack) << c.name;
    Bytes acks;
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      const Bytes one = Feed({0xF9}, 25);
      ASSERT_EQ(one.size(), 1u) << c.name;
      acks.push_back(one[0]);
      if (one[0] == 0xFF) break;
    }
    EXPECT_EQ(acks, c.acks) << c.name;
    const chipmodel::Contact& contact = Last();
    EXPECT_EQ(contact.Command, c.command);
    EXPECT_EQ(contact.Count, 5);
    EXPECT_EQ(contact.Longs, image) << c.name;
    EXPECT_EQ(contact.Acks.size(), c.acks.size()) << c.name;
    for (const chipmodel::AckWait& wait : contact.Acks) EXPECT_EQ(wait.Echoes, 1u);
    // A failed step ends the chip's work: later echo bytes get nothing.
    EXPECT_TRUE(Feed(Bytes(3, 0xF9), 25).empty()) << c.name;
  }
}

TEST(ChipModelDownload, DetectionContact) {
  Begin();
  Feed(HostHandshake());
  Feed(Longs({0}));
  EXPECT_EQ(Last().Command, 0);
  EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Finished);
  EXPECT_EQ(chipmodel::Summary(Last()), "contact 1: command 0 (detection), version 1 sent");
}

TEST(ChipModelDownload, MalformedLongAndUnknownCommandAreRejected) {
  struct Case {
    const char* name;
    Bytes after;  // host bytes after the handshake
    std::string rejection;
  };
  Bytes badImage = Longs({1, 3, 5, 6, 7});
  badImage[22 + 11 + 4] = 0xF9;  // 5th byte of long #1
  const Case cases[] = {
      {"malformed image byte", badImage, "malformed byte 0xF9 at byte 5 of an image long #1"},
      {"unknown command", Longs({4}), "unknown command 4"},
  };
  for (const Case& c : cases) {
    Begin();
    Feed(HostHandshake());
    Feed(c.after);
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Rejected) << c.name;
    EXPECT_EQ(Last().Rejection, c.rejection) << c.name;
  }
}

// The sum of the bytes of some longs, as the test's own arithmetic.
unsigned SumOfBytes(std::initializer_list<std::uint32_t> longs) {
  unsigned sum = 0;
  for (std::uint32_t value : longs) {
    sum += (value & 0xFF) + ((value >> 8) & 0xFF) + ((value >> 16) & 0xFF) + (value >> 24);
  }
  return sum;
}

TEST(ChipModelImage, ChecksumIsTheByteSumOfHubRamAfterTheLoad) {
  // dbase $0010: the loader's two $FFF9FFFF longs go to $0008 and $000C,
  // over the image's own longs 2 and 3. Only a checksum byte made for what
  // RAM holds afterwards is good.
  const std::uint32_t marker = 0xFFF9FFFF;
  std::vector<std::uint32_t> overlap{0x11223344, 0x00100000, 0x00100008, 0x55667788,
                                     0x01020304, 0xA0B0C0D0, 0xFFFFFFFF, 0x80000000};
  const unsigned rest = SumOfBytes({overlap[0], overlap[1], overlap[4], overlap[5], overlap[6], overlap[7]});
  std::vector<std::uint32_t> overlapGood = overlap, overlapNaive = overlap;
  overlapGood[1] |= ((0x100u - (rest + 2 * SumOfBytes({marker})) % 0x100u) & 0xFFu) << 8;
  overlapNaive[1] |= ((0x100u - (rest + SumOfBytes({overlap[2], overlap[3]})) % 0x100u) & 0xFFu) << 8;
  // Two longs: dbase is read from the zero fill, 0, and dbase-8 wraps to
  // $FFF8, in ROM: the markers change nothing. 0x10 + 0xF0 sum to 0.
  const std::vector<std::uint32_t> dbaseZero{0x00000000, 0x0010F000};
  struct Case {
    const char* name;
    std::vector<std::uint32_t> image;
    bool good;
    int sum;
  };
  const Case cases[] = {
      {"smallest sample", chipmodel::SampleImage(7), true, 0},
      {"sample with a wrong checksum byte", chipmodel::SampleImage(7, true), false, 1},
      {"full RAM: the markers over the table's end", chipmodel::SampleImage(8192), true, 0},
      {"markers over image bytes, counted", overlapGood, true, 0},
      {"markers over image bytes, the image's bytes counted instead", overlapNaive, false,
       static_cast<int>((2 * SumOfBytes({marker}) + 0x400u - SumOfBytes({overlap[2], overlap[3]})) & 0xFFu)},
      {"dbase 0: the markers land in ROM", dbaseZero, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Begin({}, StrictNoWait());
    Download(1, c.image);
    EXPECT_EQ(Feed({0xF9}), Bytes{static_cast<std::uint8_t>(c.good ? 0xFE : 0xFF)});
    EXPECT_EQ(Last().Checksum, c.good ? "ok" : "bad");
    EXPECT_EQ(Last().RamSum, c.sum);
    EXPECT_EQ(Last().Launched, c.good);
    if (!c.good) {
      // The chip does nothing more in this contact.
      EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Finished);
      EXPECT_TRUE(Feed(Bytes(4, 0xF9), 25).empty());
      char sum[8];
      std::snprintf(sum, sizeof sum, "$%02X", c.sum);
      EXPECT_EQ(chipmodel::Summary(Last()),
                "contact 1: command 1, " + std::to_string(c.image.size()) +
                    " longs received, RAM checksum failed (bytes sum to " + sum + ")");
    }
  }
}

TEST(ChipModelImage, LaunchRule) {
  struct Case {
    std::uint32_t command;
    std::uint32_t pbase;
    std::size_t acks;
    std::string launch;
  };
  const Case cases[] = {
      {1, 0x0010, 1, "program launched"},
      {3, 0x0010, 3, "program launched"},
      {2, 0x0010, 3, "not launched (command 2)"},
      {1, 0x0000, 1, "not launched (pbase $0000)"},
      {3, 0x0014, 3, "not launched (pbase $0014)"},
      {2, 0x1234, 3, "not launched (command 2)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.launch + " for command " + std::to_string(c.command));
    Begin({}, StrictNoWait());
    Download(c.command, WithPbase(chipmodel::SampleImage(16), c.pbase));
    // Nothing is decided before the last acknowledgement.
    for (std::size_t i = 0; i + 1 < c.acks; ++i) {
      EXPECT_EQ(Feed({0xF9}, 25), Bytes{0xFE});
      EXPECT_EQ(Last().Launch, "");
    }
    EXPECT_EQ(Feed({0xF9}, 25), Bytes{0xFE}) << "the checksum does not depend on pbase";
    EXPECT_EQ(Last().Checksum, "ok");
    EXPECT_EQ(Last().Pbase, static_cast<int>(c.pbase));
    EXPECT_EQ(Last().Launched, c.launch == "program launched");
    EXPECT_EQ(Last().Launch, c.launch);
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Finished);
  }
  EXPECT_EQ(chipmodel::Summary(Last()), "contact 1: command 2, 16 longs received, RAM checksum ok, "
                                        "EEPROM programming ok, EEPROM verify ok, not launched (command 2)");

  // Lenient: no checksum or launch rule.
  Begin({}, Lenient());
  Download(1, WithPbase(chipmodel::SampleImage(16, true), 0x0000));
  EXPECT_EQ(Feed({0xF9}), Bytes{0xFE});
  EXPECT_EQ(Last().Checksum, "not checked");
  EXPECT_EQ(Last().RamSum, 1);
  EXPECT_TRUE(Last().Launched);
  EXPECT_EQ(chipmodel::Summary(Last()),
            "contact 1: command 1, 16 longs received, RAM checksum ok (any image accepted), program launched");
}

TEST(ChipModelImage, CountsTheLoaderNeverAnswers) {
  struct Case {
    std::uint32_t count;
    chipmodel::Phase phase;
    std::string silence;
  };
  const Case cases[] = {
      {0, chipmodel::Phase::Booted,
       "count 0: the loader waits for a long that never comes, gives up after about 170 ms and boots from its "
       "EEPROM"},
      {8193, chipmodel::Phase::ZeroFill,
       "count 8193 is beyond the 8192 longs of hub RAM: the zero fill after the last long runs for about 24 "
       "minutes"},
      {9000, chipmodel::Phase::ZeroFill,
       "count 9000 is beyond the 8192 longs of hub RAM: the zero fill after the last long runs for about 24 "
       "minutes"},
  };
  // What the loader does with these counts is no check that a lenient chip
  // could skip: it is how the loader works.
  for (const chipmodel::Chip& chip : {chipmodel::Chip{}, Lenient()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE("count " + std::to_string(c.count) + (chip.AcceptAnyImage ? ", lenient" : ""));
      Begin({}, chip);
      std::vector<std::uint32_t> image = chipmodel::SampleImage(8192);
      image.resize(c.count, 0x12345678);
      Download(1, image);
      EXPECT_EQ(Last().Longs.size(), c.count) << "every long is read";
      // The host's 25 s of echo bytes get no answer.
      EXPECT_TRUE(Feed(Bytes(1000, 0xF9), 25).empty());
      EXPECT_EQ(chipmodel::CurrentPhase(), c.phase);
      EXPECT_EQ(Last().Silence, c.silence);
      EXPECT_TRUE(Last().Acks.empty());
      EXPECT_EQ(Last().IgnoredBytes, 1000u);
      EXPECT_FALSE(Last().Launched);
      EXPECT_EQ(Last().Rejection, "");
      EXPECT_EQ(chipmodel::Summary(Last()), "contact 1: command 1, " + std::to_string(c.count) +
                                                " longs received; silent: " + c.silence);
    }
  }
  // 8192 longs is the real limit: that image is answered.
  Begin();
  Download(1, chipmodel::SampleImage(8192));
  EXPECT_EQ(Feed(Bytes(10, 0xF9), 25), Bytes{0xFE});
}

TEST(ChipModelImage, SampleImages) {
  for (std::uint32_t n : {7u, 8u, 100u, 8188u, 8189u, 8191u, 8192u}) {
    SCOPED_TRACE(n);
    const std::vector<std::uint32_t> image = chipmodel::SampleImage(n);
    ASSERT_EQ(image.size(), n);
    EXPECT_EQ(image[0], 12000000u);
    EXPECT_EQ(image[1] & 0xFF, 0u) << "clock mode RCFAST";
    const int pbase = chipmodel::ImageWord(image, 6), vbase = chipmodel::ImageWord(image, 8);
    const int dbase = chipmodel::ImageWord(image, 10), pcurr = chipmodel::ImageWord(image, 12);
    const int dcurr = chipmodel::ImageWord(image, 14);
    EXPECT_EQ(pbase, 0x0010);
    EXPECT_EQ(pcurr, 0x0018) << "the program's code, after its header and method entry";
    // The stack frame right after the image's end, or as near as RAM allows;
    // always in RAM and past the program.
    EXPECT_EQ(dbase, vbase + 8);
    EXPECT_EQ(dcurr, dbase + 4);
    EXPECT_GE(dbase - 8, 0x1C);
    EXPECT_LE(dcurr, 0x7FFC);
    if (n <= 8188) {
      EXPECT_EQ(vbase, static_cast<int>(4 * n));
    }
    // Accepted and launched by a strict chip at its own pace; the variant
    // with a wrong checksum byte refused.
    for (bool wrong : {false, true}) {
      Begin();
      Download(1, wrong ? chipmodel::SampleImage(n, true) : image);
      EXPECT_EQ(Feed(Bytes(10, 0xF9), 25), Bytes{static_cast<std::uint8_t>(wrong ? 0xFF : 0xFE)});
      EXPECT_EQ(Last().Checksum, wrong ? "bad" : "ok");
      EXPECT_EQ(Last().Launched, !wrong);
    }
  }
  // Only the checksum byte differs in the wrong variant.
  std::vector<std::uint32_t> good = chipmodel::SampleImage(100), wrong = chipmodel::SampleImage(100, true);
  EXPECT_EQ((wrong[1] >> 8 & 0xFF) - (good[1] >> 8 & 0xFF), 1u);
  wrong[1] = good[1];
  EXPECT_EQ(wrong, good);
  // The table exercises the top bit of every byte lane, and its longs differ.
  for (int lane = 0; lane < 4; ++lane) {
    bool high = false, low = false;
    for (std::size_t i = chipmodel::SampleMinLongs; i < good.size(); ++i) {
      ((good[i] >> (8 * lane + 7)) & 1 ? high : low) = true;
      if (i > chipmodel::SampleMinLongs) {
        EXPECT_NE(good[i], good[i - 1]);
      }
    }
    EXPECT_TRUE(high && low) << "lane " << lane;
  }
  EXPECT_TRUE(chipmodel::SampleImage(6).empty());
  EXPECT_TRUE(chipmodel::SampleImage(8193).empty());
}

TEST(ChipModelTiming, LoaderTimesScaleWithClockAndEeprom) {
  struct Case {
    double mhz;
    double writeMs;
    std::uint32_t count;
    double ram, program, verify;  // ms from the start of each wait to its answer
  };
  const Case cases[] = {
      {12, 5, 8192, 90, 4000, 1350},  {12, 5, 2048, 165, 4000, 1350},   {8, 5, 8192, 135, 4720, 2025},
      {8, 5, 2048, 247.5, 4720, 2025}, {12, 10, 8192, 90, 6560, 1350}, {16, 5, 8192, 67.5, 3640, 1012.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mhz) + " MHz, " + std::to_string(c.writeMs) + " ms write cycle, " +
                 std::to_string(c.count) + " longs");
    chipmodel::Chip chip;
    chip.RcFastMhz = c.mhz;
    chip.EepromWriteMs = c.writeMs;
    Begin({}, chip);
    Download(3, chipmodel::SampleImage(c.count));
    double start = Last().LastLongMs;
    for (double expected : {c.ram, c.program, c.verify}) {
      const chipmodel::AckWait& wait = Last().Acks.back();
      EXPECT_EQ(wait.StartMs, start);
      EXPECT_NEAR(wait.ReadyMs - wait.StartMs, expected, 1e-6);
      EXPECT_EQ(EchoAt(start + expected - 0.001), -1);
      EXPECT_EQ(EchoAt(start + expected), 0xFE);
      start += expected;
    }
    EXPECT_TRUE(Last().Launched);
  }
}

TEST(ChipModelTiming, AckDelayOverridesTheLoadersTimes) {
  for (bool goodImage : {true, false}) {
    chipmodel::Chip chip;
    chip.AckDelayMs = 100;
    Begin({}, chip);
    Download(3, chipmodel::SampleImage(50, !goodImage));
    Bytes replies;
    int echoes = 0;
    while (chipmodel::CurrentPhase() == chipmodel::Phase::Ack && echoes < 100) {
      const Bytes one = Feed({0xF9}, 25);
      replies.insert(replies.end(), one.begin(), one.end());
      ++echoes;
    }
    // At 25, 50 and 75 ms not ready; at 100 ms answered; each wait anew.
    EXPECT_EQ(replies, goodImage ? Bytes(3, 0xFE) : Bytes{0xFF});
    for (const chipmodel::AckWait& wait : Last().Acks) {
      EXPECT_EQ(wait.Echoes, 4u);
      EXPECT_NEAR(wait.AnswerMs - wait.StartMs, 100, 1e-9);
    }
  }
  // 0: every wait answered by its first echo byte.
  Begin({}, StrictNoWait());
  Download(2, chipmodel::SampleImage(50));
  EXPECT_EQ(AnswerEveryWait(), Bytes(3, 0xFE));
}

TEST(ChipModelLine, PacedLineTakesAndSendsOneByteAtATime) {
  chipmodel::Configure({}, StrictNoWait());
  chipmodel::Reset();
  chipmodel::PaceLine(true);
  chipmodel::ResetLine(0, "flush");
  for (std::uint8_t byte : HostHandshake()) chipmodel::FromHost(byte, 0);
  chipmodel::RunLine(5.5 * chipmodel::ByteMs, false);
  EXPECT_EQ(chipmodel::HostBytesWaiting(), 509u - 6u);  // at 0, B, 2B ... 5B
  EXPECT_NEAR(chipmodel::NextDueMs(), 6 * chipmodel::ByteMs, 1e-9);
  chipmodel::RunLine(1000, true);
  EXPECT_EQ(chipmodel::HostBytesWaiting(), 0u);
  // The 258 replies, each a byte time after the one before.
  EXPECT_EQ(chipmodel::ReplyDue(1000), -1);
  Bytes replies;
  for (int i = 1; i <= 258; ++i) {
    const double at = 1000 + i * chipmodel::ByteMs;
    EXPECT_EQ(chipmodel::ReplyDue(at - 1e-6), -1) << i;
    const int reply = chipmodel::ReplyDue(at + 1e-6);
    ASSERT_GE(reply, 0) << i;
    replies.push_back(static_cast<std::uint8_t>(reply));
    chipmodel::ReplySent(at + 1e-6);
  }
  EXPECT_EQ(replies, ChipAnswer(1));
  chipmodel::PaceLine(false);
}

// chipfeed killed in the middle of a download leaves its bytes on the line,
// and the chip has replies of its own not yet sent; the next run's reset
// must lose both, or its handshake is spoilt.
TEST(ChipModelLine, ResetLosesWhatWasInFlight) {
  for (bool reset : {true, false}) {
    SCOPED_TRACE(reset ? "reset of the line" : "a new contact alone");
    chipmodel::Configure({}, StrictNoWait());
    chipmodel::Reset();
    chipmodel::PaceLine(true);
    chipmodel::ResetLine(0, "flush");
    Bytes host = HostHandshake();
    const Bytes image = Longs({1, 100});
    host.insert(host.end(), image.begin(), image.end());
    const Bytes longs = Longs(chipmodel::SampleImage(100));
    host.insert(host.end(), longs.begin(), longs.end());
    for (std::uint8_t byte : host) chipmodel::FromHost(byte, 0);
    // The chip has taken the handshake, command, count and 20 longs, and its
    // replies are still waiting for the line.
    chipmodel::RunLine((509 + 22 + 220 - 0.5) * chipmodel::ByteMs, false);
    const std::size_t left = chipmodel::HostBytesWaiting();
    ASSERT_EQ(left, host.size() - (509 + 22 + 220));
    ASSERT_EQ(chipmodel::Contacts()[0].Longs.size(), 20u);
    if (reset) {
      chipmodel::ResetLine(200, "flush", 4000);  // and 4000 that never left the pty
    } else {
      chipmodel::StartContact(200, "flush");
    }
    for (std::uint8_t byte : HostHandshake()) chipmodel::FromHost(byte, 320);
    chipmodel::RunLine(1e6, true);
    Bytes replies;
    for (int reply; (reply = chipmodel::ReplyDue(1e7)) >= 0; chipmodel::ReplySent(1e7)) {
      replies.push_back(static_cast<std::uint8_t>(reply));
    }
    const auto& contacts = chipmodel::Contacts();
    ASSERT_EQ(contacts.size(), 2u);
    if (reset) {
      EXPECT_EQ(contacts[0].LostAtReset, left + 4000);
      EXPECT_EQ(contacts[0].RepliesLostAtReset, 258u);
      EXPECT_EQ(contacts[1].Rejection, "");
      EXPECT_EQ(contacts[1].HandshakeBitsOk, 250u);
      EXPECT_EQ(contacts[1].RepliesSent, 258u);
      EXPECT_EQ(replies, ChipAnswer(1)) << "only the new contact's answer";
    } else {
      // What goes wrong without it: the old image reaches the new contact,
      // which goes silent, and the old contact's replies reach the host.
      EXPECT_NE(contacts[1].Rejection, "");
      EXPECT_EQ(contacts[1].RepliesSent, 0u);
      EXPECT_EQ(replies.size(), 258u);
    }
  }
  chipmodel::PaceLine(false);
}

TEST(ChipModelContacts, NewContactsAndOnlyContact) {
  chipmodel::Faults faults;
  faults.FailRam = true;
  faults.OnlyContact = 2;
  chipmodel::Configure(faults, Lenient());
  chipmodel::Reset();
  g_clock = 0;
  // Contact 1 begins with a 0xF9 while idle; a flush before any byte of a
  // contact does not add another one.
  Feed(HostHandshake());
  Feed(Longs({0}));
  chipmodel::StartContact(g_clock, "flush");
  chipmodel::StartContact(g_clock, "flush");
  Feed(HostHandshake());
  Feed(Longs({1, 1, 5}));
  EXPECT_EQ(Feed({0xF9}), Bytes{0xFF});  // the fault applies on contact 2
  // Late echo bytes right after the answer are ignored.
  EXPECT_TRUE(Feed(Bytes(3, 0xF9), 25).empty());
  EXPECT_EQ(Last().IgnoredBytes, 3u);
  // Finished: a 0xF9 after a quiet line starts contact 3, where the fault
  // does not apply.
  g_clock += 150;
  Feed(HostHandshake());
  Feed(Longs({1, 1, 5}));
  EXPECT_EQ(Feed({0xF9}), Bytes{0xFE});
  // Contact 4 is rejected mid-image; 0xF9 after a quiet line starts contact 5.
  g_clock += 150;
  Feed(HostHandshake());
  Feed(Longs({1, 3, 5}));
  Feed({0x00});
  EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Rejected);
  EXPECT_TRUE(Feed(Bytes(2, 0xF9)).empty());  // no gap: still silent
  g_clock += 150;
  EXPECT_EQ(Feed(HostHandshake()).size(), 258u);
  const auto& contacts = chipmodel::Contacts();
  ASSERT_EQ(contacts.size(), 5u);
  EXPECT_EQ(contacts[0].Cause, "echo while idle");
  EXPECT_EQ(contacts[1].Cause, "flush");
  EXPECT_EQ(contacts[2].Cause, "quiet gap");
  EXPECT_EQ(contacts[3].Cause, "quiet gap");
  EXPECT_EQ(contacts[4].Cause, "quiet gap");
  EXPECT_FALSE(contacts[0].FaultsActive);
  EXPECT_TRUE(contacts[1].FaultsActive);
  EXPECT_EQ(contacts[3].Rejection, "malformed byte 0x00 at byte 1 of an image long #1");
}

TEST(ChipModelContacts, HangUpAfterNBytes) {
  chipmodel::Faults faults;
  faults.HangUpAfter = 600;
  Begin(faults);
  const Bytes replies = Feed(HostHandshake());
  EXPECT_EQ(replies.size(), 258u);
  EXPECT_FALSE(chipmodel::HangUpDue());
  Feed(Longs({1, 20}));
  Feed(Longs(std::vector<std::uint32_t>(20, 9)));
  EXPECT_TRUE(chipmodel::HangUpDue());
  EXPECT_EQ(Last().BytesReceived, 600u);
  EXPECT_EQ(Last().Longs.size(), (600u - 509u - 22u) / 11u);
  EXPECT_NE(chipmodel::RecordJson(g_clock).find("\"hung_up\":true"), std::string::npos);
}

}  // namespace
