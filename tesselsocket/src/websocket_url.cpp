/*
 * Splits a websocket URL into scheme, host, port, path and a TLS choice by cutting views of the
 * text from left to right. Each part has a default, so "example.com" alone reads as wss, port 443,
 * path "/". The first broken rule ends the parse with a fresh result that carries only the error.
 */
#include "websocket_url.h"

#include <charconv>

namespace tessel::net {

namespace {

constexpr std::string_view default_scheme = "wss";
constexpr std::string_view scheme_separator = "://";
constexpr int plain_port = 80;
constexpr int tls_port = 443;

websocket_url_result failure(std::string_view text, std::string_view reason) {
  websocket_url_result result;
  result.error = "Invalid websocket URL \"";
  result.error.append(text).append("\": ").append(reason);
  return result;
}

}  // namespace

websocket_url_result parse_websocket_url(std::string_view text) {
  websocket_url_result result;
  websocket_url& url = result.url;
  url.scheme = default_scheme;

  std::string_view rest = text;
  if (const auto separator = text.find(scheme_separator); separator != std::string_view::npos) {
    url.scheme = text.substr(0, separator);
    rest = text.substr(separator + scheme_separator.size());
  }
  std::string_view host = rest;
  url.path = "/";
  if (const auto slash = rest.find('/'); slash != std::string_view::npos) {
    host = rest.substr(0, slash);
    url.path = rest.substr(slash);
  }

  // Only an exact "ws" gets port 80; every other scheme, known or not, gets 443 and thereby TLS
  // below.
  url.port = url.scheme == "ws" ? plain_port : tls_port;
  // "wss:..." or "http:..." without "//" must not read as a host with a port.
  if (const auto colon = host.find(':'); colon != std::string_view::npos && colon != 3 && colon != 4) {
    const std::string_view digits = host.substr(colon + 1);
    int port = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    // An overflowing number such as 99999999999 still consumes all its digits, so it passes here
    // and is reported as out of range below.
    if (digits.empty() || error == std::errc::invalid_argument || end != digits.data() + digits.size()) {
      return failure(text, "the port is not a number");
    }
    if (error == std::errc::result_out_of_range || port < 1 || port > 65535) {
      return failure(text, "the port is out of range");
    }
    url.port = port;
    host = host.substr(0, colon);
  }
  if (host.empty()) return failure(text, "there is no host");
  url.host = host;
  url.use_tls = url.port == tls_port || url.scheme == default_scheme;
  return result;
}

}  // namespace tessel::net
