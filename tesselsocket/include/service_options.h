// Process-wide settings of the library's socket services, for programs that use the library
// through its websocket clients only.
#pragma once

namespace tessel::net {

// True makes every service thread poll libwebsockets and yield instead of sleeping in its event
// wait; for measurements only.
void set_services_poll_when_idle(bool poll);

}  // namespace tessel::net
