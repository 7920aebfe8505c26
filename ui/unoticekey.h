#pragma once
// What a desktop notice is about, kept with it as its key ("chat:" and a
// peer id, "transfer:" and a transfer id, or "firewall"): the main window
// opens that when the notice is clicked, and the desktop gets the category
// that goes with it. Knows no widget.

#include <cstdint>
#include <string>

struct TNoticeKey {
  enum TKind : int32_t { nkNone = 0, nkChat = 1, nkTransfer = 2, nkFirewall = 3 };
  TKind Kind = nkNone;
  // The peer's id for a chat, the transfer's id for a transfer.
  std::string Id;

  static TNoticeKey Chat(const std::string& peerId) { return {nkChat, peerId}; }
  static TNoticeKey Transfer(const std::string& transferId) { return {nkTransfer, transferId}; }
  static TNoticeKey Firewall() { return {nkFirewall, {}}; }
  // A key as written by Text; anything else is nkNone.
  static TNoticeKey Parse(const std::string& key);
  // The key's text; empty for nkNone.
  std::string Text() const;
  // The category hint desktop notification services know ("im.received",
  // "transfer", "network"); empty for nkNone.
  const char* Category() const;
};
