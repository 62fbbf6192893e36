/*
 * Copies as much of a reply as fits the caller's buffer.
 */
#include "tools/velto_host/http_transfers_common.h"

#include <algorithm>
#include <cstring>

namespace velto::host {

int copyReply(const std::string& reply, char* buffer, int size) {
  if (buffer == nullptr || size <= 0) return 0;
  const int copied = static_cast<int>(std::min<std::size_t>(reply.size(), static_cast<std::size_t>(size)));
  std::memcpy(buffer, reply.data(), static_cast<std::size_t>(copied));
  // A 10-byte reply in a 10-byte buffer gets no zero byte, so callers must use the returned count.
  if (copied < size) buffer[copied] = '\0';
  return copied;
}

}  // namespace velto::host
