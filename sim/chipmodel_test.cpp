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

Bytes Feed(const Bytes& bytes, double stepMs = 0.1, double rate = chipmodel::DefaultRate) {
  Bytes replies;
  for (std::uint8_t byte : bytes) {
    g_clock += stepMs;
    const int reply = chipmodel::Receive(byte, g_clock, rate);
    if (reply >= 0) replies.push_back(static_cast<std::uint8_t>(reply));
  }
  return replies;
}

Bytes HostHandshake() { return chipmodel::HostHandshake(); }

Bytes ChipAnswer(std::uint8_t version) { return chipmodel::HandshakeAnswer(version); }

Bytes Longs(const std::vector<std::uint32_t>& values) { return chipmodel::EncodeLongs(values); }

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

// Handshake, command, count and the longs, as the host sends them at
// `rate`, each byte a byte time after the one before; the chip's replies.
Bytes Download(std::uint32_t command, const std::vector<std::uint32_t>& image,
               double rate = chipmodel::DefaultRate) {
  const double step = chipmodel::ByteMs(rate);
  Bytes replies = Feed(HostHandshake(), step, rate);
  Feed(Longs({command, static_cast<std::uint32_t>(image.size())}), step, rate);
  Feed(Longs(image), step, rate);
  return replies;
}

// One echo byte at time `ms`; the chip's answer, -1 for none.
int EchoAt(double ms) {
  g_clock = ms;
  return chipmodel::Receive(0xF9, ms);
}

// Echo bytes every 25 ms, as the host sends them, until the chip answers
// (at most `limit` of them); the answer, or nothing.
Bytes AwaitAnswer(int limit = 10) {
  for (int i = 0; i < limit; ++i) {
    const Bytes one = Feed({0xF9}, 25);
    if (!one.empty()) return one;
  }
  return {};
}

// The answers to every wait in turn, as long as the chip gives one.
Bytes AnswerEveryWait() {
  Bytes acks;
  while (chipmodel::CurrentPhase() == chipmodel::Phase::Ack) {
    const Bytes one = AwaitAnswer();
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
  const Bytes host = HostHandshake();
  ASSERT_EQ(host.size(), 509u);
  EXPECT_EQ(Bytes(host.begin(), host.begin() + 9), (Bytes{0xF9, 0xFE, 0xFF, 0xFE, 0xFF, 0xFF, 0xFF, 0xFE, 0xFE}));
  EXPECT_EQ(Bytes(host.begin() + 251, host.end()), Bytes(258, 0xF9));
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
    // Ready at once: the first echo byte of each wait lines the chip up, the
    // second gets the answer.
    Bytes acks;
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      EXPECT_TRUE(Feed({0xF9}, 25).empty()) << c.name;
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
    for (const chipmodel::AckWait& wait : contact.Acks) EXPECT_EQ(wait.Echoes, 2u);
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
    EXPECT_EQ(AwaitAnswer(), Bytes{static_cast<std::uint8_t>(c.good ? 0xFE : 0xFF)});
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
      EXPECT_EQ(AwaitAnswer(), Bytes{0xFE});
      EXPECT_EQ(Last().Launch, "");
    }
    EXPECT_EQ(AwaitAnswer(), Bytes{0xFE}) << "the checksum does not depend on pbase";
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
  EXPECT_EQ(AwaitAnswer(), Bytes{0xFE});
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

// The loader's times as measured on the chip, each within 1%: the RAM
// checksum after the last long, EEPROM programming (the write cycle rounded
// up to 540-clock polls, at most 400 of them a page), verify, and the launch
// after the final answer. Every answer goes out on the second echo byte
// after the chip is ready: one to line up on, then the answer.
TEST(ChipModelTiming, TheLoadersMeasuredTimes) {
  struct Case {
    double mhz;
    double writeMs;
    std::uint32_t count;
    double ram;      // ms from the last long to the checksum ready
    double program;  // ms from the checksum answer to programming ready
    bool programFails;  // the write cycle is beyond 400 polls: answered 1 at `program`
    double verify;
    double launch;   // ms from the final answer to the program's start
  };
  const Case cases[] = {
      {12, 5, 8192, 87.38, 3980.5, false, 1311, 33.33},
      {12, 5, 100, 98.15, 3980.5, false, 1311, 33.33},
      {12, 5, 1, 98.28, 3980.5, false, 1311, 33.33},
      {8, 5, 2048, 143.33, 4692.0, false, 1966.5, 50.0},
      {20, 5, 7, 58.96, 3411.3, false, 786.6, 20.0},
      // The poll limit: 400 polls are 10.8 ms at 20 MHz, 18 ms at 12, 27 ms at 8.
      {20, 10, 100, 58.89, 5968.7, false, 786.6, 20.0},
      {20, 11, 100, 58.89, 12.44, true, 0, 0},
      {12, 18, 100, 98.15, 10616.0, false, 1311, 33.33},
      {12, 19, 100, 98.15, 20.73, true, 0, 0},
      {8, 27, 100, 147.22, 15924.0, false, 1966.5, 50.0},
      {8, 28, 100, 147.22, 31.10, true, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.mhz) + " MHz, " + std::to_string(c.writeMs) + " ms write cycle, " +
                 std::to_string(c.count) + " longs");
    chipmodel::Chip chip;
    chip.RcFastMhz = c.mhz;
    chip.EepromWriteMs = c.writeMs;
    chip.AcceptAnyImage = c.count < chipmodel::SampleMinLongs;  // a single long is no program
    Begin({}, chip);
    Download(3, chip.AcceptAnyImage ? std::vector<std::uint32_t>(c.count, 5) : chipmodel::SampleImage(c.count));
    double start = Last().LastLongMs;
    const double expected[] = {c.ram, c.program, c.verify};
    for (int phase = 0; phase < (c.programFails ? 2 : 3); ++phase) {
      const chipmodel::AckWait wait = Last().Acks.back();  // a copy: the answer begins the next wait
      EXPECT_EQ(wait.StartMs, start);
      const double own = wait.ReadyMs - wait.StartMs;
      EXPECT_NEAR(own, expected[phase], expected[phase] * 0.01) << wait.Name;
      // Not ready: nothing; ready: the first echo byte lines up, the second
      // is answered.
      EXPECT_EQ(EchoAt(wait.ReadyMs - 0.001), -1) << wait.Name;
      EXPECT_EQ(EchoAt(wait.ReadyMs + 1), -1) << wait.Name;
      const bool fails = phase == 1 && c.programFails;
      EXPECT_EQ(EchoAt(wait.ReadyMs + 2), fails ? 0xFF : 0xFE) << wait.Name;
      start = wait.ReadyMs + 2;
    }
    EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Finished);
    EXPECT_EQ(Last().Launched, !c.programFails);
    if (c.programFails) {
      EXPECT_EQ(Last().Acks.size(), 2u) << "no verify after a failed programming";
      EXPECT_EQ(Last().LaunchMs, -1);
    } else {
      EXPECT_NEAR(Last().LaunchMs - Last().Acks.back().AnswerMs, c.launch, c.launch * 0.01);
    }
  }
}

// Each page costs the write cycle rounded up to whole polls of 540 clocks
// (45 us at 12 MHz): cycles within one poll period program in the same
// time, one over it costs a poll more on each of the 512 pages.
TEST(ChipModelTiming, EepromPagesCostWholePolls) {
  const auto programMs = [](double writeMs) {
    chipmodel::Chip chip;
    chip.EepromWriteMs = writeMs;
    Begin({}, chip);
    Download(2, chipmodel::SampleImage(7));
    AwaitAnswer();
    return Last().Acks.back().ReadyMs - Last().Acks.back().StartMs;
  };
  const double at5 = programMs(5.0);
  EXPECT_DOUBLE_EQ(programMs(4.996), at5);   // 111.02 polls: 112
  EXPECT_DOUBLE_EQ(programMs(5.04), at5);    // 112 polls exactly
  EXPECT_NEAR(programMs(5.05) - at5, 512 * 0.045, 1e-6);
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
    // At 25, 50 and 75 ms not ready; at 100 ms ready, lined up; at 125 ms
    // answered; each wait anew.
    EXPECT_EQ(replies, goodImage ? Bytes(3, 0xFE) : Bytes{0xFF});
    for (const chipmodel::AckWait& wait : Last().Acks) {
      EXPECT_EQ(wait.Echoes, 5u);
      EXPECT_NEAR(wait.ReadyMs - wait.StartMs, 100, 1e-9);
      EXPECT_NEAR(wait.LinedUpMs - wait.StartMs, 100, 1e-9);
      EXPECT_NEAR(wait.AnswerMs - wait.StartMs, 125, 1e-9);
    }
  }
  // 0: ready at once, every wait answered by its second echo byte.
  Begin({}, StrictNoWait());
  Download(2, chipmodel::SampleImage(50));
  EXPECT_EQ(AnswerEveryWait(), Bytes(3, 0xFE));
  for (const chipmodel::AckWait& wait : Last().Acks) EXPECT_EQ(wait.Echoes, 2u);
}

// The rates the chip takes, as measured with 100-long mode-1 downloads:
// clean, corrupting (the handshake passes, image longs arrive with a bit
// flipped and the RAM checksum fails) or silent (the handshake is misread
// and the chip boots from its EEPROM). Rows measured as "1 of 2" may go
// either way and are held only to a handshake that passes.
TEST(ChipModelRate, TheMeasuredRatesAndWhatComesOfThem) {
  using chipmodel::LineVerdict;
  struct Case {
    double mhz;
    double rate;
    bool marginal;  // measured "1 of 2": either way
    LineVerdict verdict;
  };
  const Case cases[] = {
      {8, 230400, false, LineVerdict::Clean},      {8, 300000, true, LineVerdict::Corrupting},
      {8, 320000, false, LineVerdict::Corrupting}, {8, 8000, false, LineVerdict::Clean},
      {8, 2400, false, LineVerdict::Silent},       {12, 345600, false, LineVerdict::Clean},
      {12, 440000, true, LineVerdict::Corrupting}, {12, 460800, false, LineVerdict::Corrupting},
      {12, 12000, false, LineVerdict::Clean},      {12, 115200, false, LineVerdict::Clean},
      {20, 691200, false, LineVerdict::Clean},     {20, 760000, false, LineVerdict::Corrupting},
      {20, 24000, false, LineVerdict::Clean},      {20, 21600, false, LineVerdict::Silent},
  };
  const std::vector<std::uint32_t> image = chipmodel::SampleImage(100);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.rate) + " baud at " + std::to_string(c.mhz) + " MHz");
    if (!c.marginal) {
      EXPECT_EQ(chipmodel::RateVerdict(c.mhz, c.rate), c.verdict);
    }
    // The failing rows fail whatever the seed; the clean ones pass.
    for (std::uint64_t seed = 1; seed <= 20; ++seed) {
      chipmodel::Chip chip = StrictNoWait();
      chip.RcFastMhz = c.mhz;
      chip.Seed = seed;
      Begin({}, chip);
      const Bytes replies = Download(1, image, c.rate);
      const chipmodel::Contact& contact = Last();
      if (c.verdict == LineVerdict::Silent) {
        EXPECT_TRUE(replies.empty());
        EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Booted);
        EXPECT_EQ(contact.HandshakeBitsOk, 0u);
        EXPECT_NE(contact.Silence.find("the loader misread the host's bytes and booted from its EEPROM"),
                  std::string::npos)
            << contact.Silence;
        continue;
      }
      ASSERT_EQ(replies, ChipAnswer(1)) << "the handshake passes";
      if (c.marginal) continue;
      const Bytes answer = AwaitAnswer();
      EXPECT_EQ(contact.Longs.size(), 100u);
      if (c.verdict == LineVerdict::Clean) {
        EXPECT_EQ(answer, Bytes{0xFE});
        EXPECT_TRUE(contact.CorruptedLongs.empty());
        EXPECT_TRUE(contact.Launched);
      } else {
        EXPECT_EQ(answer, Bytes{0xFF}) << "RAM checksum error";
        EXPECT_FALSE(contact.CorruptedLongs.empty());
        EXPECT_EQ(contact.Checksum, "bad");
      }
    }
  }
}

// A corrupted long is the sent one with one bit flipped; which longs, and
// which bits, follow from the seed alone. With any image accepted the chip
// answers good and the record still tells which longs were hit.
TEST(ChipModelRate, CorruptionIsSeededAndShowsInTheRecord) {
  const std::vector<std::uint32_t> image = chipmodel::SampleImage(500);
  const auto run = [&](std::uint64_t seed) {
    chipmodel::Chip chip = Lenient();
    chip.Seed = seed;
    Begin({}, chip);
    Download(1, image, 440000);  // 27.3 clocks a bit at 12 MHz
    EXPECT_EQ(AwaitAnswer(), Bytes{0xFE});
    EXPECT_TRUE(Last().Launched);
    return Last();
  };
  const chipmodel::Contact first = run(7);
  ASSERT_FALSE(first.CorruptedLongs.empty());
  EXPECT_LT(first.CorruptedLongs.size(), 100u);
  std::size_t hit = 0;
  for (std::size_t i = 0; i < image.size(); ++i) {
    const bool corrupted = hit < first.CorruptedLongs.size() && first.CorruptedLongs[hit].Index == i;
    const std::uint32_t expected = corrupted ? image[i] ^ (1u << first.CorruptedLongs[hit].Bit) : image[i];
    EXPECT_EQ(first.Longs[i], expected) << i;
    hit += corrupted;
  }
  EXPECT_EQ(hit, first.CorruptedLongs.size());
  const chipmodel::Contact again = run(7);
  EXPECT_EQ(again.Longs, first.Longs) << "the same seed corrupts the same longs";
  EXPECT_NE(run(8).Longs, first.Longs);
  const std::string record = chipmodel::RecordJson(g_clock);
  EXPECT_NE(record.find("\"corrupted_longs\":[{\"index\":"), std::string::npos) << record.substr(0, 2000);
  // (The echo bytes came at 115200 baud.)
  EXPECT_NE(record.find("\"line_rate\":440000,\"line_rates\":[440000,115200],\"rate_verdict\":\"corrupting\""),
            std::string::npos);
  EXPECT_NE(chipmodel::Summary(Last()).find(" corrupted at 440000 baud)"), std::string::npos)
      << chipmodel::Summary(Last());
}

// Paced, each host byte is due once its 10 bits have crossed the line at its
// own rate, right after the byte before it (or after a quiet line, a byte
// time after it could leave); each reply a byte time after the byte that
// asked for it and the reply before it. Anything taken or sent after its due
// time counts as lag.
TEST(ChipModelLine, PacedLineCarriesEachByteAtItsRate) {
  chipmodel::Configure({}, StrictNoWait());
  chipmodel::Reset();
  chipmodel::PaceLine(true);
  chipmodel::ResetLine(0, "flush");
  const double b = chipmodel::ByteMs(230400);
  for (std::uint8_t byte : HostHandshake()) chipmodel::FromHost(byte, 0, 230400);
  chipmodel::RunLine(5.5 * b, false);
  EXPECT_EQ(chipmodel::HostBytesWaiting(), 509u - 5u);  // due at b, 2b ... 5b
  EXPECT_NEAR(chipmodel::NextDueMs(), 6 * b, 1e-9);
  EXPECT_EQ(chipmodel::LineLag().Count, 5u);
  EXPECT_NEAR(chipmodel::LineLag().MaxMs, 4.5 * b, 1e-9);
  EXPECT_NEAR(chipmodel::MeanMs(chipmodel::LineLag()), 2.5 * b, 1e-9);
  chipmodel::RunLine(509.5 * b, false);
  EXPECT_EQ(chipmodel::HostBytesWaiting(), 0u);
  // The first echo byte is the 252nd host byte; the 258 replies follow it,
  // each a byte time after the one before.
  std::uint8_t out[300];
  EXPECT_EQ(chipmodel::RepliesDue(252.5 * b, out, sizeof out), 0u);
  EXPECT_EQ(chipmodel::RepliesDue(253.5 * b, out, sizeof out), 1u);
  EXPECT_EQ(chipmodel::RepliesDue((252 + 258 - 0.5) * b, out, sizeof out), 257u);
  ASSERT_EQ(chipmodel::RepliesDue(1000, out, sizeof out), 258u);
  EXPECT_EQ(Bytes(out, out + 258), ChipAnswer(1));
  chipmodel::RepliesSent(100, 1000);
  EXPECT_EQ(chipmodel::RepliesDue(1000, out, sizeof out), 158u);
  EXPECT_NEAR(chipmodel::LineLag().MaxMs, 1000 - 253 * b, 1e-9);
  // The host sets another rate: a command byte after a quiet line.
  chipmodel::FromHost(0x92, 2000, 9600);
  EXPECT_NEAR(chipmodel::NextDueMs(false), 2000 + chipmodel::ByteMs(9600), 1e-9);
  chipmodel::RunLine(3000, false);
  const chipmodel::Contact& contact = chipmodel::Contacts().back();
  EXPECT_EQ(contact.LineRate, 230400);
  EXPECT_EQ(contact.LineRates, (std::vector<double>{230400, 9600}));
  EXPECT_NEAR(contact.FirstByteMs, b, 1e-9);
  EXPECT_EQ(contact.LineLag.Count, 509u + 100u + 1u);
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
    chipmodel::RunLine((509 + 22 + 220 + 0.5) * chipmodel::ByteMs(chipmodel::DefaultRate), false);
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
    std::uint8_t out[1000];
    const std::size_t due = chipmodel::RepliesDue(1e7, out, sizeof out);
    chipmodel::RepliesSent(due, 1e7);
    const Bytes replies(out, out + due);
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

// Only a reset (on a pty: the host's flush) begins a contact, and the first
// 0xF9 after power-on, when the loader is waiting for a host. A pause on the
// line is no reset: a host (or a simulator) held up between two bytes must
// not spoil its own contact.
TEST(ChipModelContacts, OnlyAResetBeginsAContact) {
  chipmodel::Faults faults;
  faults.FailRam = true;
  faults.OnlyContact = 2;
  chipmodel::Configure(faults, Lenient());
  chipmodel::Reset();
  g_clock = 0;
  EXPECT_TRUE(Feed({0x00, 0x92}).empty());
  EXPECT_TRUE(chipmodel::Contacts().empty()) << "noise before power-on's first 0xF9";
  EXPECT_EQ(Feed(HostHandshake()), ChipAnswer(1));
  Feed(Longs({0}));
  // A flush before any byte of a contact does not add another one.
  chipmodel::StartContact(g_clock, "flush");
  chipmodel::StartContact(g_clock, "flush");
  Feed(HostHandshake());
  Feed(Longs({1, 1, 5}));
  EXPECT_EQ(AwaitAnswer(), Bytes{0xFF});  // the fault applies on contact 2
  // Finished: later echo bytes, and a whole handshake after a quiet second,
  // get nothing and begin nothing.
  EXPECT_TRUE(Feed(Bytes(3, 0xF9), 25).empty());
  g_clock += 1000;
  EXPECT_TRUE(Feed(HostHandshake()).empty());
  EXPECT_EQ(chipmodel::Contacts().size(), 2u);
  EXPECT_EQ(Last().IgnoredBytes, 3u + 509u);
  // A long broken by a pause goes on where it stopped; the 0xF9 that ends
  // a pause in the image is a malformed byte, not a new contact.
  chipmodel::StartContact(g_clock, "flush");
  Feed(HostHandshake());
  const Bytes command = Longs({1, 2, 7, 9});
  Feed(Bytes(command.begin(), command.begin() + 27));
  g_clock += 500;
  Feed(Bytes(command.begin() + 27, command.end()));
  EXPECT_EQ(Last().Longs, (std::vector<std::uint32_t>{7, 9}));
  EXPECT_EQ(AwaitAnswer(), Bytes{0xFE});
  chipmodel::StartContact(g_clock, "flush");
  Feed(HostHandshake());
  Feed(Longs({1, 3, 5}));
  g_clock += 500;
  Feed({0xF9});
  EXPECT_EQ(chipmodel::CurrentPhase(), chipmodel::Phase::Rejected);
  g_clock += 1000;
  EXPECT_TRUE(Feed(HostHandshake()).empty()) << "silent until the next reset";
  chipmodel::StartContact(g_clock, "flush");
  EXPECT_EQ(Feed(HostHandshake()).size(), 258u);
  const auto& contacts = chipmodel::Contacts();
  ASSERT_EQ(contacts.size(), 5u);
  EXPECT_EQ(contacts[0].Cause, "power-on");
  for (std::size_t i = 1; i < contacts.size(); ++i) EXPECT_EQ(contacts[i].Cause, "flush");
  EXPECT_FALSE(contacts[0].FaultsActive);
  EXPECT_TRUE(contacts[1].FaultsActive);
  EXPECT_EQ(contacts[3].Rejection, "malformed byte 0xF9 at byte 1 of an image long #1");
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
