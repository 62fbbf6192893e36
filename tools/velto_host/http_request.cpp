/*
 * Turns the plugin's body and header text into a request whose method, body and headers are
 * separate. The header block is split first, because the default content type is added only if no
 * header names one.
 */
#include "tools/velto_host/http_request.h"

#include <cctype>
#include <cstring>

namespace velto::host {

namespace {

constexpr const char kPatchPrefix[] = "#PATCH ";
constexpr const char kDelete[] = "#DELETE";

bool hasHeader(const std::vector<std::string>& headers, const char* name) {
  const std::size_t length = std::strlen(name);
  for (const auto& header : headers) {
    // The length test keeps header[length] within the text. The colon must follow the name
    // directly, so "Content-Type-X: a" does not match "Content-Type".
    if (header.size() < length + 1 || header[length] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < length && same; ++i) {
      // tolower needs a value in the range of unsigned char; a plain char may be negative.
      same = std::tolower(static_cast<unsigned char>(header[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> splitHeaderBlock(const char* headerBlock) {
  std::vector<std::string> headers;
  if (headerBlock == nullptr) return headers;
  const char* line = headerBlock;
  while (*line != '\0') {
    const char* end = std::strchr(line, '\n');
    if (end == nullptr) end = line + std::strlen(line);
    std::size_t length = static_cast<std::size_t>(end - line);
    if (length > 0 && line[length - 1] == '\r') --length;
    if (length > 0) headers.emplace_back(line, length);
    // Without a final line feed, line stops on the zero byte and ends the loop.
    line = *end == '\n' ? end + 1 : end;
  }
  return headers;
}

HttpRequest describeRequest(const char* body, const char* headerBlock) {
  HttpRequest request;
  request.headers = splitHeaderBlock(headerBlock);
  if (body == nullptr) {
    request.method = "GET";
  } else if (std::strcmp(body, kDelete) == 0) {
    request.method = "DELETE";
  } else if (std::strncmp(body, kPatchPrefix, sizeof kPatchPrefix - 1) == 0) {
    request.method = "PATCH";
    // sizeof counts the closing zero byte, hence the minus 1: 7 characters are skipped and "#PATCH
    // {}" leaves "{}".
    request.body = body + sizeof kPatchPrefix - 1;
    request.hasBody = true;
  } else {
    request.method = "POST";
    // An empty text also ends up here, as a POST with an empty body; only a null pointer makes a
    // GET.
    request.body = body;
    request.hasBody = true;
  }
  // Every body in this protocol is JSON; say so when the plugin's block does not.
  if (request.hasBody && !hasHeader(request.headers, "Content-Type")) {
    request.headers.emplace_back("Content-Type: application/json");
  }
  return request;
}

}  // namespace velto::host
