// chipsim's JSON record of what the chip received: a small JSON reader and
// typed access to the record's fields. Every access names what it wants; a
// missing field or one of another type throws std::runtime_error, so that a
// record that changed shape fails the test instead of reading as 0 or "".
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace kit {

struct Json {
  enum Kind { Null, Bool, Number, String, Array, Object } Type = Null;
  bool Flag = false;
  double Value = 0;
  std::string Text;
  std::vector<Json> Items;
  std::map<std::string, Json> Fields;
};

// Parses JSON text; throws std::runtime_error on malformed text.
Json ParseJson(const std::string& text);
// Reads and parses chipsim's record; throws std::runtime_error, naming the
// file, when it is missing or malformed.
Json ReadRecord(const std::string& path);

// A field of an object; throws when `object` is not an object or has no such field.
const Json& At(const Json& object, const std::string& field);
// A field of the given type; throws when it has another.
double Number(const Json& object, const std::string& field);
const std::string& Text(const Json& object, const std::string& field);
bool Flag(const Json& object, const std::string& field);
const std::vector<Json>& Items(const Json& object, const std::string& field);

// The record's contacts, in order.
const std::vector<Json>& Contacts(const Json& record);
// The longs a contact decoded; throws on an item that is not a long.
std::vector<std::uint32_t> LongsOf(const Json& contact);

}  // namespace kit
