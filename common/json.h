#pragma once
// JSON as everything from outside is read: parsing that never throws and is
// limited in nesting, serialising that never throws, and member reads that
// give a default for a missing member or one of the wrong type.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

// Members keep the order they were written in.
using TJson = nlohmann::ordered_json;

// Parses text as one JSON value of any type. Never throws: bad JSON or
// nesting deeper than any document of ours gives false.
bool ParseJson(std::string_view text, TJson& out);
// The same, and the value must be an object.
bool ParseJsonObject(std::string_view text, TJson& out);
// Serialises without ever throwing: invalid UTF-8 in strings is replaced.
std::string DumpJson(const TJson& json);

// Typed member reads with a default for a missing member or one of the wrong
// JSON type.
std::string JsonStr(const TJson& obj, const char* key, const std::string& def = {});
// A whole number; a number written with a fraction is cut off (3.0 means 3).
// Beyond the range of int64_t: def.
int64_t JsonInt(const TJson& obj, const char* key, int64_t def);
// The same, and a value outside [lo, hi] gives def.
int64_t JsonIntIn(const TJson& obj, const char* key, int64_t lo, int64_t hi, int64_t def);
bool JsonBool(const TJson& obj, const char* key, bool def);
