/*
 * Turns a StatusSnapshot into the one-line text for the log and for askers. formatStatusLine()
 * appends the parts in a fixed order, sending text that came from clients through printable() and
 * URLs through urlWithoutCredentials() first. It works on the snapshot alone and changes nothing
 * in it.
 */
#include "status_line.h"

#include <algorithm>
#include <cstdio>

namespace velto::websocket {

namespace {

// Scales a count over the window to one second: 1250 records in 60000 ms give "20.8" with one
// decimal. An empty window gives 0 instead of a division by zero.
std::string perSecond(std::uint64_t count, std::uint64_t window_ms, int decimals) {
  const double rate = window_ms == 0 ? 0.0 : static_cast<double>(count) * 1000.0 / static_cast<double>(window_ms);
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, rate);
  return text;
}

// Names, URLs and symbols come from the clients: a control character among them would break the
// line in two (or forge one) in the log and for whoever reads the status.
std::string printable(std::string_view text) {
  std::string shown(text);
  // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 names, would otherwise
  // compare as negative and become "?".
  for (char& c : shown)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  return shown;
}

std::string seconds(std::uint64_t ms) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1fs", static_cast<double>(ms) / 1000.0);
  return text;
}

}  // namespace

std::string urlWithoutCredentials(std::string_view url) {
  // find() gives npos, the largest value, for a missing character, so the minimum is the earlier
  // cut or the whole URL.
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const std::size_t scheme = url.find("://");
  const std::size_t host = scheme == std::string_view::npos ? 0 : scheme + 3;
  const std::size_t path = std::min(url.find('/', host), url.size());
  // Only the part between scheme and path is searched, so an "@" in the path stays. The last "@"
  // counts, since a password may contain one itself.
  const std::size_t at = url.substr(host, path - host).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  return std::string(url.substr(0, host)) + std::string(url.substr(host + at + 1));
}

std::string formatStatusLine(const StatusSnapshot& status) {
  std::string line = "clients=" + std::to_string(status.clients.size()) + " [";
  for (std::size_t i = 0; i < status.clients.size(); ++i) {
    if (i != 0) line += ", ";
    line += std::to_string(status.clients[i].pid) + " " + printable(status.clients[i].name);
  }
  line += "] websockets=" + std::to_string(status.websockets.size()) + " [";
  for (std::size_t i = 0; i < status.websockets.size(); ++i) {
    const StatusSnapshot::Socket& socket = status.websockets[i];
    if (i != 0) line += ", ";
    line += printable(urlWithoutCredentials(socket.url)) + " " + socket.state + " subscriptions=";
    // Sorted in a copy, as the snapshot is const; the symbols then keep their places from line to
    // line.
    auto symbols = socket.subscriptions;
    std::sort(symbols.begin(), symbols.end());
    if (symbols.empty()) line += "none";
    for (std::size_t s = 0; s < symbols.size(); ++s) {
      if (s != 0) line += ",";
      line += printable(symbols[s].first);
      if (symbols[s].second > 1) line += "*" + std::to_string(symbols[s].second);
    }
    line += " last_frame=" + (socket.since_last_frame_ms ? seconds(*socket.since_last_frame_ms) : std::string("never"));
  }
  line += "] received=" + perSecond(status.records_received, status.window_ms, 1) + " records/s " +
          perSecond(status.bytes_received, status.window_ms, 0) + " bytes/s";
  line += " broadcast=" + perSecond(status.records_broadcast, status.window_ms, 1) + " records/s " +
          perSecond(status.bytes_broadcast, status.window_ms, 0) + " bytes/s";
  line += " slowest_lag=";
  if (status.slowest_lag) {
    line +=
        std::to_string(status.slowest_lag->second) + " bytes (pid " + std::to_string(status.slowest_lag->first) + ")";
  } else {
    line += "unknown";
  }
  return line;
}

}  // namespace velto::websocket
