// What the proxy side and the client processes of the cross-process tests send each other,
// computed the same way on both sides so that every byte can be checked.
#pragma once

#include <cstdint>
#include <string>

namespace velto::websocket::testing {

// The websocket id the proxy side broadcasts on, and the one of records written before a
// client attached, which that client must never see.
inline constexpr std::uint32_t kBroadcastWsId = 1;
inline constexpr std::uint32_t kEarlyWsId = 999;

inline std::string pattern(std::uint32_t seed, std::size_t length) {
  std::string text(length, '\0');
  for (std::size_t i = 0; i < length; ++i) text[i] = static_cast<char>((seed * 131 + i * 7) % 251);
  return text;
}

// Client `client`'s `sequence`th Send text: from empty up to the longest a Send can carry.
inline std::string sendText(std::uint32_t client, std::uint32_t sequence) {
  return pattern(client * 100000 + sequence, (sequence * 37u) % 1012u);
}

// The proxy side's `frame`th broadcast frame; most need several Data records.
inline std::string frameData(std::uint32_t frame) { return pattern(frame, (frame * 613u) % 5000u); }

}  // namespace velto::websocket::testing
