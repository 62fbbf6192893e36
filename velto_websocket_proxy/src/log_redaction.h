// Texts the proxy sends on a websocket are logged. The stream's authentication message
// carries the user's API secret, which must never reach the log file.
#pragma once

#include <string>
#include <string_view>

namespace velto::websocket {

// `text` with the value of every JSON member "secret" replaced by "***"; unchanged when it
// has none. A value whose closing quote is missing is masked to the end of the text.
std::string redactSecrets(std::string_view text);

}  // namespace velto::websocket
