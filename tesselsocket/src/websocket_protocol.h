// The libwebsockets protocol callback of the "ws" protocol: turns a connection's events into
// client_callback_t calls and drains its send ring, one message per writable callback.
#pragma once

#include "libwebsockets_headers.h"

#include <cstddef>

namespace tessel::net {

int websocket_protocol_callback(lws* wsi, lws_callback_reasons reason, void* user, void* in, std::size_t length);

}  // namespace tessel::net
