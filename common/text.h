#pragma once
// Byte-string text helpers shared by every part of the program. Text is
// UTF-8; nothing here depends on the locale.

#include <optional>
#include <string>
#include <string_view>

// A blank is a byte of value 0x20 or below (space, tab, line ends and the
// other control characters) or 0x7F. This is the one rule of what a trim
// removes anywhere in the program. UTF-8 lead and continuation bytes are all
// above 0x7F, so trimming never cuts a character.
constexpr bool IsBlank(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7F;
}
// Without blanks at both ends, at the start or at the end.
std::string_view TrimView(std::string_view s);
std::string Trim(std::string_view s);
std::string TrimLeft(std::string_view s);
std::string TrimRight(std::string_view s);

// A-Z become a-z; every other byte stays as it is.
constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}
std::string AsciiLower(std::string s);
// Equal once A-Z are folded to a-z.
bool EqualsIgnoreAsciiCase(std::string_view a, std::string_view b);

// At most n bytes of s, never ending inside a UTF-8 sequence (a half
// character would show as a replacement mark).
std::string Utf8Prefix(std::string_view s, size_t n);

// Base64 with the standard alphabet and "=" padding.
std::string Base64Encode(std::string_view bytes);
// Strict: whole groups of four, padding only at the end, no other byte.
// Nothing for anything else, the empty text included.
std::optional<std::string> Base64DecodeStrict(std::string_view text);
// Lenient, for text a person may have copied about: bytes outside the
// alphabet (line breaks, blanks, padding) are skipped. Empty when what is
// left cannot be Base64 (one character over a group of four).
std::string Base64DecodeLenient(std::string_view text);

// Lowercase hexadecimal, two digits per byte.
std::string BytesToHex(std::string_view bytes);
// The reverse; an odd last character is ignored. A pair that is not a
// hexadecimal number throws std::invalid_argument.
std::string HexToBytes(std::string_view hex);
