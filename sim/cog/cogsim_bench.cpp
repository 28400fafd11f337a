// How fast the cog emulator runs: two cogs taking turns by long receive a
// stream at 1,000,000 baud on a 20 MHz clock, fed and run in chunks as
// chipsim would feed the host's bytes. Prints the emulated clocks per second
// of CPU and the ratio to real time; exits 1 if a received long is wrong.
//
//   cogsim_bench [EMULATED-SECONDS]     (default 2)
#include "cogkit.h"
#include "cogsim.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

constexpr double ClockMhz = 20.0;
constexpr unsigned BitClocks = 20;     // 1,000,000 baud at 20 MHz
constexpr std::uint16_t CodeAt = 0x0100;
constexpr std::uint16_t Ring = 0x4000;  // the receivers store into $4000-$4FFF, round and round
constexpr std::size_t RingLongs = 0x1000 / 4;
constexpr std::size_t ChunkLongs = 16;

double CpuSeconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: cogsim_bench [EMULATED-SECONDS]\n");
    return 2;
  }
  cogsim::Reset(ClockMhz);
  cogkit::Place(CodeAt, cogkit::LongReceiverPair(BitClocks, Ring));
  cogsim::StartCog(0, CodeAt, Ring);
  cogsim::StartCog(1, CodeAt, Ring + 4);
  cogsim::Run(19999);  // both loaded and waiting for the first start bit

  const auto total = static_cast<std::uint64_t>(seconds * ClockMhz * 1e6);
  std::uint32_t lfsr = 0x12345678;
  std::vector<std::uint32_t> sent;
  std::uint64_t clock = 20000;
  const double cpu0 = CpuSeconds();
  while (clock < total) {
    std::vector<std::uint8_t> bytes;
    for (std::size_t i = 0; i < ChunkLongs; ++i) {
      lfsr = lfsr * 1664525u + 1013904223u;
      sent.push_back(lfsr);
      for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(lfsr >> (8 * b)));
    }
    clock = cogkit::SendSerial(clock, BitClocks, bytes);
    cogsim::Run(clock - 1);  // the next frame's start edge may come at `clock`
  }
  cogsim::Run(clock + 2000);
  const double cpu = CpuSeconds() - cpu0;

  // The ring holds the last RingLongs longs; long i of the stream is at
  // Ring + 4 * (i mod RingLongs).
  std::size_t wrong = 0;
  const std::size_t from = sent.size() > RingLongs ? sent.size() - RingLongs : 0;
  for (std::size_t i = from; i < sent.size(); ++i)
    if (cogsim::ReadLong(static_cast<std::uint16_t>(Ring + 4 * (i % RingLongs))) != sent[i]) ++wrong;
  for (const cogsim::Record& r : cogsim::TakeRecords())
    if (r.Kind == cogsim::RecordKind::Error) std::printf("%s\n", r.Text.c_str());

  const double emulated = static_cast<double>(clock) / (ClockMhz * 1e6);
  std::printf("two cogs receiving longs at 1,000,000 baud, 20 MHz: %.3f s emulated (%llu clocks, %zu longs) "
              "in %.3f s of CPU\n",
              emulated, static_cast<unsigned long long>(clock), sent.size(), cpu);
  if (cpu > 0)
    std::printf("%.3g emulated clocks per CPU second, %.1f x real time\n", static_cast<double>(clock) / cpu,
                emulated / cpu);
  std::printf("%zu of the last %zu longs wrong\n", wrong, sent.size() - from);
  return wrong == 0 ? 0 : 1;
}
