#include "common/json.h"

#include <limits>
#include <optional>

namespace {

// nlohmann's parser recurses per nesting level; a frame of four million '['
// would exhaust the stack. Nothing we exchange nests deeper than a few levels.
constexpr int MaxNesting = 64;

bool nestingWithinLimit(std::string_view text) {
  int depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      if (++depth > MaxNesting) return false;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return true;
}

// The member as a whole number, or nothing when it is missing, not a number
// or beyond int64_t.
std::optional<int64_t> wholeNumber(const TJson& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const uint64_t v = it->get<uint64_t>();
    if (v > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(v);
  }
  if (it->is_number_integer()) return it->get<int64_t>();
  if (it->is_number_float()) {
    const double d = it->get<double>();
    // -2^63 converts exactly; 2^63 would not fit. NaN fails both.
    if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return int64_t(d);
  }
  return std::nullopt;
}

} // namespace

bool ParseJson(std::string_view text, TJson& out) {
  if (!nestingWithinLimit(text)) return false;
  TJson v = TJson::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded()) return false;
  out = std::move(v);
  return true;
}

bool ParseJsonObject(std::string_view text, TJson& out) {
  TJson v;
  if (!ParseJson(text, v) || !v.is_object()) return false;
  out = std::move(v);
  return true;
}

std::string DumpJson(const TJson& json) {
  return json.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string JsonStr(const TJson& obj, const char* key, const std::string& def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return def;
  return it->get_ref<const std::string&>();
}

int64_t JsonInt(const TJson& obj, const char* key, int64_t def) {
  return wholeNumber(obj, key).value_or(def);
}

int64_t JsonIntIn(const TJson& obj, const char* key, int64_t lo, int64_t hi, int64_t def) {
  const auto v = wholeNumber(obj, key);
  return v && *v >= lo && *v <= hi ? *v : def;
}

bool JsonBool(const TJson& obj, const char* key, bool def) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_boolean()) return def;
  return it->get<bool>();
}
