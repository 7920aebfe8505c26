/*
 * Converts notice keys to text and back and maps each kind to a desktop category, so Parse must
 * know every prefix that Text writes.
 */
#include "ui/unoticekey.h"

namespace {
constexpr char kChat[] = "chat:";
constexpr char kTransfer[] = "transfer:";
constexpr char kFirewall[] = "firewall";
} // namespace

TNoticeKey TNoticeKey::Parse(const std::string& key) {
  // Searching back from position 0 matches only a prefix. sizeof counts the closing NUL, so 5
  // characters go and "chat:42" gives the id "42".
  if (key.rfind(kChat, 0) == 0) return Chat(key.substr(sizeof kChat - 1));
  if (key.rfind(kTransfer, 0) == 0) return Transfer(key.substr(sizeof kTransfer - 1));
  if (key == kFirewall) return Firewall();
  return {};
}

std::string TNoticeKey::Text() const {
  switch (Kind) {
  case nkChat:
    return kChat + Id;
  case nkTransfer:
    return kTransfer + Id;
  case nkFirewall:
    return kFirewall;
  case nkNone:
    break;
  }
  return {};
}

const char* TNoticeKey::Category() const {
  switch (Kind) {
  case nkChat:
    return "im.received";
  case nkTransfer:
    return "transfer";
  case nkFirewall:
    return "network";
  case nkNone:
    break;
  }
  return "";
}
