/*
 * A recursive-descent JSON reader. Reader holds the text and a cursor shared by all the parse
 * helpers; each helper consumes its own token, leaves the cursor after it, and throws
 * std::runtime_error with the cursor's byte offset on anything malformed. ParseValue picks a
 * container, string, literal or number from the first character and limits nesting to 64 levels.
 * The public accessors look a field up by name and check its kind, so a record of the wrong shape
 * throws and names the field. LongsOf narrows a contact's number array to 32-bit unsigned values.
 */
#include "tests/kit/record.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "tests/kit/files.h"

namespace kit {

namespace {

// Holds a reference, so the text must outlive the Reader; ParseJson's argument lives for the whole
// parse.
struct Reader {
  const std::string& S;
  std::size_t I = 0;
};

[[noreturn]] void Malformed(const Reader& r, const std::string& what) {
  throw std::runtime_error("malformed JSON at " + std::to_string(r.I) + ": " + what);
}

// Only the four whitespace characters JSON allows.
void SkipBlanks(Reader& r) {
  while (r.I < r.S.size() && (r.S[r.I] == ' ' || r.S[r.I] == '\n' || r.S[r.I] == '\r' || r.S[r.I] == '\t')) ++r.I;
}

void Expect(Reader& r, char ch) {
  SkipBlanks(r);
  if (r.I >= r.S.size() || r.S[r.I] != ch) Malformed(r, std::string("expected '") + ch + "'");
  ++r.I;
}

// Exactly four hex digits, in either case: "00e9" gives 0xE9. The length is checked first, so it
// never reads past the end.
unsigned Hex4(Reader& r) {
  if (r.I + 4 > r.S.size()) Malformed(r, "short \\u escape");
  unsigned value = 0;
  for (int k = 0; k < 4; ++k) {
    const char c = r.S[r.I++];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= static_cast<unsigned>(c - '0');
    else if (c >= 'a' && c <= 'f') value |= static_cast<unsigned>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') value |= static_cast<unsigned>(c - 'A' + 10);
    else Malformed(r, "bad \\u escape");
  }
  return value;
}

// 0xE9 becomes C3 A9, and 0x1F600 becomes F0 9F 98 80.
void AppendUtf8(std::string& out, unsigned code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string ParseString(Reader& r) {
  Expect(r, '"');
  std::string out;
  for (;;) {
    if (r.I >= r.S.size()) Malformed(r, "unterminated string");
    const char c = r.S[r.I++];
    if (c == '"') return out;
    // JSON requires characters below 0x20 to be escaped inside a string.
    if (static_cast<unsigned char>(c) < 0x20) Malformed(r, "control character in a string");
    if (c != '\\') {
      out += c;
      continue;
    }
    if (r.I >= r.S.size()) Malformed(r, "unterminated string");
    const char e = r.S[r.I++];
    switch (e) {
      case '"': case '\\': case '/': out += e; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        unsigned code = Hex4(r);
        if (code >= 0xD800 && code < 0xDC00 && r.S.compare(r.I, 2, "\\u") == 0) {
          r.I += 2;
          const unsigned low = Hex4(r);
          if (low < 0xDC00 || low >= 0xE000) Malformed(r, "unpaired surrogate");
          code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        AppendUtf8(out, code);
        break;
      }
      default: Malformed(r, std::string("bad escape \\") + e);
    }
  }
}

// The scan takes any run of digits and . e E + -, and strtod then must use all of it. "1e5" gives
// 100000, while "1-2" leaves "-2" unused and throws.
Json ParseNumber(Reader& r) {
  // JSON's own form only: no '+', no hexadecimal, no inf or nan.
  const std::size_t start = r.I;
  if (r.I < r.S.size() && r.S[r.I] == '-') ++r.I;
  // After an optional minus, a digit must follow. ".5", "+1" and any unknown word end here as "not
  // a value".
  if (r.I >= r.S.size() || r.S[r.I] < '0' || r.S[r.I] > '9') Malformed(r, "not a value");
  while (r.I < r.S.size() && std::string_view("0123456789.eE+-").find(r.S[r.I]) != std::string_view::npos) ++r.I;
  const std::string token = r.S.substr(start, r.I - start);
  char* end = nullptr;
  Json value;
  value.Type = Json::Number;
  value.Value = std::strtod(token.c_str(), &end);
  if (end != token.c_str() + token.size()) Malformed(r, "bad number " + token);
  return value;
}

Json ParseValue(Reader& r, int depth) {
  // The limit keeps deeply nested input from using up the stack through recursion.
  if (depth > 64) Malformed(r, "nested too deep");
  SkipBlanks(r);
  if (r.I >= r.S.size()) Malformed(r, "no value");
  Json value;
  const char ch = r.S[r.I];
  if (ch == '{' || ch == '[') {
    const char close = ch == '{' ? '}' : ']';
    value.Type = ch == '{' ? Json::Object : Json::Array;
    ++r.I;
    SkipBlanks(r);
    // Only an empty container closes right after its opener. Past a comma a value is required, so
    // "[1,]" fails as "not a value".
    if (r.I < r.S.size() && r.S[r.I] == close) {
      ++r.I;
      return value;
    }
    for (;;) {
      if (value.Type == Json::Object) {
        SkipBlanks(r);
        std::string name = ParseString(r);
        Expect(r, ':');
        // A repeated name throws instead of letting its later value replace the earlier one.
        if (value.Fields.count(name)) Malformed(r, "field " + name + " twice");
        value.Fields[name] = ParseValue(r, depth + 1);
      } else {
        value.Items.push_back(ParseValue(r, depth + 1));
      }
      SkipBlanks(r);
      if (r.I < r.S.size() && r.S[r.I] == ',') {
        ++r.I;
        continue;
      }
      Expect(r, close);
      return value;
    }
  }
  if (ch == '"') {
    value.Type = Json::String;
    value.Text = ParseString(r);
    return value;
  }
  // Only a prefix is matched: "trueish" takes "true", and the caller then rejects the "ish" left
  // over.
  for (const std::string word : {"true", "false", "null"}) {
    if (r.S.compare(r.I, word.size(), word) == 0) {
      r.I += word.size();
      value.Type = word == "null" ? Json::Null : Json::Bool;
      // Flag is true for "true" alone; null leaves it false.
      value.Flag = word == "true";
      return value;
    }
  }
  return ParseNumber(r);
}

const char* KindName(Json::Kind kind) {
  switch (kind) {
    case Json::Null: return "null";
    case Json::Bool: return "a boolean";
    case Json::Number: return "a number";
    case Json::String: return "a string";
    case Json::Array: return "an array";
    case Json::Object: return "an object";
  }
  // Reached only for a value outside the enum, since the switch has no default.
  return "?";
}

// Its error reads, for example, "field count is a string, not a number".
const Json& Typed(const Json& object, const std::string& field, Json::Kind kind) {
  const Json& value = At(object, field);
  if (value.Type != kind) {
    throw std::runtime_error("field " + field + " is " + KindName(value.Type) + ", not " + KindName(kind));
  }
  return value;
}

}  // namespace

Json ParseJson(const std::string& text) {
  Reader r{text};
  Json value = ParseValue(r, 0);
  SkipBlanks(r);
  // Blanks may follow the value; anything else throws.
  if (r.I != text.size()) Malformed(r, "text after the value");
  return value;
}

Json ReadRecord(const std::string& path) {
  const std::string text = ReadFile(path);
  try {
    return ParseJson(text);
  } catch (const std::runtime_error& e) {
    // An empty text gets this message instead of the parser's "no value".
    throw std::runtime_error("chipsim's record " + path + (text.empty() ? " is missing or empty" : ": " + std::string(e.what())));
  }
}

const Json& At(const Json& object, const std::string& field) {
  // A non-object throws naming the kind it is, such as "no field x in an array".
  if (object.Type != Json::Object) throw std::runtime_error(std::string("no field ") + field + " in " + KindName(object.Type));
  const auto found = object.Fields.find(field);
  if (found == object.Fields.end()) throw std::runtime_error("the record has no field " + field);
  return found->second;
}

double Number(const Json& object, const std::string& field) { return Typed(object, field, Json::Number).Value; }
const std::string& Text(const Json& object, const std::string& field) { return Typed(object, field, Json::String).Text; }
bool Flag(const Json& object, const std::string& field) { return Typed(object, field, Json::Bool).Flag; }
const std::vector<Json>& Items(const Json& object, const std::string& field) {
  return Typed(object, field, Json::Array).Items;
}

// The record must have a "contacts" field that is an array.
const std::vector<Json>& Contacts(const Json& record) { return Items(record, "contacts"); }

std::vector<std::uint32_t> LongsOf(const Json& contact) {
  std::vector<std::uint32_t> longs;
  for (const Json& item : Items(contact, "longs")) {
    // Only whole numbers in 0..4294967295 pass, which keeps the cast within uint32_t range. 3.5,
    // -1 and 4294967296 throw, and longs.size() is the index of the item that failed.
    if (item.Type != Json::Number || item.Value < 0 || item.Value > 4294967295.0 || std::floor(item.Value) != item.Value) {
      throw std::runtime_error("longs[" + std::to_string(longs.size()) + "] is not a long");
    }
    longs.push_back(static_cast<std::uint32_t>(item.Value));
  }
  return longs;
}

}  // namespace kit
