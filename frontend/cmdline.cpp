#include "frontend/cmdline.h"

#include "bootlink/bootlink.h"
#include "failreport/failreport.h"

namespace frontend {

int16_t Mode = 0;
std::string FileName;
bool UsageShown = false;
std::string CommandLineFault;
bool RateGiven = false;
bool Quiet = false;
std::vector<std::string> Arguments;

namespace {

// The switches of chipfeed, each written "-" or "/" and then exactly this.
constexpr std::string_view Switches[] = {"p1", "p2", "p3", "h", "d", "r", "b", "q", "l", "V", "f"};
// The switches that take the argument after them as their value.
constexpr std::string_view ValueSwitches[] = {"d", "r", "b"};
// The lowest and highest line rate "-b" takes, in bits per second.
constexpr int64_t MinLineRate = 300;
constexpr int64_t MaxLineRate = 4000000;

size_t ArgumentCount() { return Arguments.empty() ? 0 : Arguments.size() - 1; }

// Argument number I; the empty text beyond the count.
const std::string& Argument(size_t I) {
  static const std::string none;
  return I >= 1 && I <= ArgumentCount() ? Arguments[I] : none;
}

// An argument taken as a value is used whole: a port, pin or image path is
// never cut, so a long path can only fail to open, never name another file.
std::string ArgumentValue(size_t I) { return Argument(I); }

// Whether Arg is the switch S: "-" or "/" followed by exactly S.
bool IsSwitch(const std::string& Arg, std::string_view S) {
  return !Arg.empty() && (Arg[0] == '-' || Arg[0] == '/') && std::string_view(Arg).substr(1) == S;
}

// The switch S is present when some argument is "-" or "/" followed by
// exactly S. Every argument takes part, values and the file name included;
// the last argument is tried first.
bool HasSwitch(std::string_view S) {
  for (size_t i = ArgumentCount(); i >= 1; --i)
    if (IsSwitch(Argument(i), S)) return true;
  return false;
}

bool HasArgument(std::string_view Text) {
  for (size_t i = 1; i <= ArgumentCount(); ++i)
    if (Argument(i) == Text) return true;
  return false;
}

// The argument after each "-X" or "/X", in order: the last occurrence wins.
std::string SwitchValue(char X, const std::string& Current) {
  std::string value = Current;
  const std::string dash = std::string("-") + X;
  const std::string slash = std::string("/") + X;
  for (size_t i = 1; i <= ArgumentCount(); ++i)
    if (Argument(i) == dash || Argument(i) == slash) value = ArgumentValue(i + 1);
  return value;
}

// The number of the first argument, from the left, that is no switch of
// chipfeed, not the value after "-d", "-r" or "-b", and not the last
// argument (the image); 0 when every argument is one of those. A mistyped
// switch ("-p 2" for "-p2") must not be skipped over: the run would then do
// something else than was asked and report success.
size_t UnknownArgument() {
  const size_t count = ArgumentCount();
  for (size_t i = 1; i < count; ++i) {
    const std::string& arg = Argument(i);
    bool known = arg == "--version";
    for (std::string_view s : Switches) known = known || IsSwitch(arg, s);
    for (std::string_view s : ValueSwitches) known = known || (i > 1 && IsSwitch(Argument(i - 1), s));
    if (!known) return i;
  }
  return 0;
}

// A line rate: decimal digits only, 300 to 4,000,000; -1 for anything else.
int64_t ParseLineRate(const std::string& Text) {
  if (Text.empty() || Text.size() > 7) return -1;
  int64_t value = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value >= MinLineRate && value <= MaxLineRate ? value : -1;
}

void ShowUsage() {
  failreport::WriteLine(UsageText());
  UsageShown = true;
}

}  // namespace

TRequest Request() {
  if (Argument(1).empty() || HasSwitch("h")) return TRequest::Download;
  if (HasSwitch("V") || HasArgument("--version")) return TRequest::Version;
  if (HasSwitch("l")) return TRequest::PortList;
  return TRequest::Download;
}

bool QuietAsked() { return HasSwitch("q"); }

std::string UsageText() {
  static const char* const segments[] = {
      " call chipfeed -d /dev/ttyS0 -p1 test.binary",
      " or in Windows",
      " chipfeed -d COM1 -p1 test.binary",
      " -p1 = loading RAM",
      " -p2 = loading EEPROM",
      " -p3 = loading RAM and EEPROM and start ? ",
      " -r gpio186 = use GPIO Port 186 instead of the DTR pin",
  };
  std::string text;
  for (const char* segment : segments) {
    if (!text.empty()) text += "\n\r";
    text += segment;
  }
  return text;
}

bool ParseCommandLine() {
  Mode = 1;
  UsageShown = false;
  CommandLineFault.clear();
  RateGiven = false;
  Quiet = QuietAsked();
  if (Argument(1).empty()) {
    ShowUsage();
    return false;
  }
  if (HasSwitch("p1")) Mode = 1;
  if (HasSwitch("p2")) Mode = 2;
  if (HasSwitch("p3")) Mode = 3;
  if (HasSwitch("h")) {
    ShowUsage();
    return false;
  }
  if (!HasSwitch("d")) return false;
  if (const size_t unknown = UnknownArgument(); unknown != 0) {
    CommandLineFault = "Unknown argument: " + Argument(unknown);
    return false;
  }
  if (HasSwitch("b")) {
    const std::string text = SwitchValue('b', "");
    const int64_t rate = ParseLineRate(text);
    if (rate < 0) {
      CommandLineFault = "Invalid line rate: " + text;
      return false;
    }
    bootlink::LineRate = static_cast<int32_t>(rate);
    RateGiven = true;
  }
  bootlink::FastLoading = HasSwitch("f");
  bootlink::CommString = SwitchValue('d', bootlink::CommString);
  bootlink::ResetPinPort.assign(1, '-');  // (assign: GCC 12 misreads operator= here, -Wrestrict)
  if (HasSwitch("r")) bootlink::ResetPinPort = SwitchValue('r', bootlink::ResetPinPort);
  FileName = ArgumentValue(ArgumentCount());
  return true;
}

std::vector<std::string> SplitCommandLine(std::string_view Text) {
  auto separates = [](char c) {
    const auto code = static_cast<unsigned char>(c);
    return code >= 1 && code <= 32;
  };
  std::vector<std::string> items;
  size_t i = 0;
  for (;;) {
    while (i < Text.size() && separates(Text[i])) ++i;
    if (i >= Text.size() || Text[i] == '\0') break;
    std::string item;
    bool quoted = false;
    while (i < Text.size() && Text[i] != '\0' && (quoted || !separates(Text[i]))) {
      if (Text[i] == '"') {
        if (i + 1 < Text.size() && Text[i + 1] == '"') {
          i += 2;  // a doubled quote is dropped and leaves the quoting as it was
          continue;
        }
        quoted = !quoted;
        ++i;
        continue;
      }
      item += Text[i++];
    }
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace frontend
