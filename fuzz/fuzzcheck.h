// The fuzz targets' verdict on one input: a property that does not hold
// aborts with the target's name and what broke, which is how libFuzzer (and
// the corpus replay under CTest) learns of it and keeps the input.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzzcheck {

// The target's name, first word of every message ("fuzz_cmdline"); each
// target defines it.
extern const char* const Target;

[[noreturn]] inline void Fail(const char* What) {
  std::fprintf(stderr, "%s: %s\n", Target, What);
  std::abort();
}
[[noreturn]] inline void Fail(const std::string& What) { Fail(What.c_str()); }

// What is only looked at when the check fails; a message built as a string
// costs its building on every call, so hot checks pass plain text.
inline void Check(bool Ok, const char* What) {
  if (!Ok) Fail(What);
}
inline void Check(bool Ok, const std::string& What) {
  if (!Ok) Fail(What);
}

}  // namespace fuzzcheck
