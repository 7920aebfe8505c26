/*
 * Trims, folds ASCII case, cuts UTF-8 text and converts bytes to and from Base64 and hexadecimal.
 * The functions share no changing state, only two digit tables for the encoders and two
 * digit-to-value helpers for the decoders. Those helpers answer -1 for a foreign character, and
 * each decoder decides what that means: the strict Base64 one returns nothing, the lenient one
 * skips the character, and the hexadecimal one throws.
 */
#include "common/text.h"

#include <cstdint>
#include <stdexcept>

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char kHexDigits[] = "0123456789abcdef";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

} // namespace

// Moves the ends of the view inward and copies nothing, so the result points into the caller's
// bytes and must not outlive them. Text made of blanks alone ends up empty.
std::string_view TrimView(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return s;
}

std::string Trim(std::string_view s) {
  return std::string(TrimView(s));
}

std::string TrimLeft(std::string_view s) {
  while (!s.empty() && IsBlank(s.front()))
    s.remove_prefix(1);
  return std::string(s);
}

std::string TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back()))
    s.remove_suffix(1);
  return std::string(s);
}

std::string AsciiLower(std::string s) {
  for (char& c : s)
    c = AsciiLower(c);
  return s;
}

// Folding never changes a length, so unequal sizes settle it at once. Bytes outside A-Z must match
// exactly, accented letters included.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  return true;
}

std::string Utf8Prefix(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  // s[end] is the first byte left out. While it is a continuation byte (10xxxxxx) the cut would
  // split a character, so it moves back to the lead byte. With C3 A9 and n = 1, s[1] is A9, end
  // drops to 0 and the result is empty.
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80)
    --end;
  return std::string(s.substr(0, end));
}

std::string Base64Encode(std::string_view in) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = unsigned(uint8_t(in[i])) << 16 | unsigned(uint8_t(in[i + 1])) << 8 |
                       unsigned(uint8_t(in[i + 2]));
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  // One byte left over gives two digits and "==", two give three digits and "=". "M" (0x4D) yields
  // the values 19 and 16, hence "TQ==".
  if (i < in.size()) {
    unsigned v = unsigned(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= unsigned(uint8_t(in[i + 1])) << 8;
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += i + 1 < in.size() ? kBase64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64DecodeStrict(std::string_view in) {
  if (in.empty() || in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    // Padding counts only in the last group and only at its end. Any other "=" reaches
    // base64Value, which answers -1, and the whole text is refused.
    const int pad = last ? (in[i + 3] == '=') + (in[i + 2] == '=' && in[i + 3] == '=') : 0;
    unsigned v = 0;
    for (int j = 0; j < 4; ++j) {
      int d = 0;
      if (j < 4 - pad) {
        d = base64Value(in[i + size_t(j)]);
        if (d < 0) return std::nullopt;
      }
      v = v << 6 | unsigned(d);
    }
    out += char(v >> 16 & 255);
    if (pad < 2) out += char(v >> 8 & 255);
    if (pad < 1) out += char(v & 255);
  }
  return out;
}

std::string Base64DecodeLenient(std::string_view text) {
  // Padding is dropped with the other strays and put back as needed: a
  // quartet with one character cannot be Base64 at all.
  std::string out;
  // Old bits are never masked out of acc: they shift off the top, and only the low bits counted by
  // bits are still to be written.
  uint32_t acc = 0;
  int bits = 0, count = 0;
  for (char c : text) {
    const int v = base64Value(c);
    if (v < 0) continue;
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    ++count;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xff);
    }
  }
  // One character over a group holds six bits, less than a byte, so everything decoded so far is
  // given up too.
  if (count % 4 == 1) return {};
  return out;
}

std::string BytesToHex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 15];
  }
  return out;
}

std::string HexToBytes(std::string_view hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  // Stops before an odd last character: "4a7" gives the single byte 0x4A.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0)
      throw std::invalid_argument("'" + std::string(hex.substr(i, 2)) +
                                  "' is not a valid hexadecimal number");
    out += char(hi * 16 + lo);
  }
  return out;
}
