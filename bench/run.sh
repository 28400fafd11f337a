#!/usr/bin/env bash
# The benchmark, in one command: builds chipfeed, chipsim and the driver
# (Release with debug info, as installed), then runs chipfeed against the
# simulated chip, paced at the line rate, and prints three tables side by
# side with the targets, each "met" or "MISSED":
#   1. images of 16, 2,048 and 8,192 longs at 115200 and 230400 baud in modes
#      1, 2 and 3: wall / floor, CPU / wall, peak memory, chipsim's lag;
#   2. 8, 16 and 32 boards at once (2,048 longs, mode 1, 115200 baud);
#   3. fast loading (-f -b 230400, 8,192 longs) at chip clocks of 8, 12 and
#      20 MHz beside the ROM alone at 115200 and 230400, step by step.
# Takes about three minutes, the build aside.
#
#   bench/run.sh                      everything, median of 3 runs in mode 1
#   bench/run.sh --markdown           the tables as Markdown (for the README)
#   bench/run.sh --check              also exit 1 when a target is missed
#   bench/run.sh --tables 3 --repeat 1   one table, once
#
# Options are those of the driver (bench/run.sh --help). The build goes to
# build/bench, or to $CHIPFEED_BENCH_BUILD.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh build >&2
build=${CHIPFEED_BENCH_BUILD:-build/bench}
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/bench-configure.log" 2>&1 ||
  { cat "$build/bench-configure.log"; exit 1; }
cmake --build "$build" -j2 --target chipfeed chipsim chipbench >"$build/bench-build.log" 2>&1 ||
  { tail -50 "$build/bench-build.log"; exit 1; }
exec "$build/bench/chipbench" --chipfeed "$build/chipfeed" --chipsim "$build/sim/chipsim" "$@"
