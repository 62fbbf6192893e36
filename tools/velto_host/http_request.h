// What the plugin's arguments to hostSend mean as an HTTP request, independent of the library
// that carries the transfer out (libcurl here, WinHTTP on Windows).
#pragma once

#include <string>
#include <vector>

namespace velto::host {

struct HttpRequest {
  std::string method;  // "GET", "POST", "PATCH" or "DELETE"
  std::string body;    // sent only when hasBody
  bool hasBody = false;
  std::vector<std::string> headers;  // one "Name: value" per entry, in the plugin's order
};

// The plugin chooses the method through the body: null is a GET, "#PATCH " followed by JSON is a
// PATCH with that JSON, exactly "#DELETE" is a DELETE without body, and any other text is the body
// of a POST. The header block holds one header per line; line feeds (and a carriage return before
// one) separate them, and empty lines are dropped.
HttpRequest describeRequest(const char* body, const char* headerBlock);

// The header lines of a block, as describeRequest splits them.
std::vector<std::string> splitHeaderBlock(const char* headerBlock);

}  // namespace velto::host
