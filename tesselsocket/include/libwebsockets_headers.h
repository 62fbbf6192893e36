// libwebsockets' header, for every file of the library that needs it and for a user that calls
// libwebsockets itself (the proxy's log); no other header of include/ brings it. On Windows it brings
// windows.h, whose macros rename ordinary words of other code: SendMessage, a record of the
// proxy's protocol, would become SendMessageA in every file that sees both.
#pragma once

#include <libwebsockets.h>

#ifdef _WIN32
#undef SendMessage
#endif
