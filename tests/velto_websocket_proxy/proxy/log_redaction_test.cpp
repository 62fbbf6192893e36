// Masking the API secret in logged texts, and the cut of long log messages.
#include "log_redaction.h"

#include <gtest/gtest.h>

#include <cstdarg>

#include "proxy_log.h"

namespace velto::websocket {
namespace {

TEST(LogRedaction, SecretValuesAreMaskedAndNothingElseChanges) {
  struct Case {
    const char* text;
    const char* logged;
  };
  const Case cases[] = {
      {R"({"action":"auth","key":"KEY","secret":"S3CR3T"})", R"({"action":"auth","key":"KEY","secret":"***"})"},
      {R"({ "secret" : "a\"b\\", "key":"K" })", R"({ "secret" : "***", "key":"K" })"},
      {R"([{"secret":"one"},{"secret":"two"}])", R"([{"secret":"***"},{"secret":"***"}])"},
      {R"({"action":"subscribe","quotes":["AAPL"]})", R"({"action":"subscribe","quotes":["AAPL"]})"},
      {R"({"note":"secret","secret":"x"})", R"({"note":"secret","secret":"***"})"},  // the word as a value stays
      {R"({"secret":"cut off)", R"({"secret":"***)"},  // no closing quote: masked to the end
      {R"({"secret":42})", R"({"secret":42})"},        // not a text: nothing to hide here
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(redactSecrets(c.text), c.logged) << c.text;
}

std::string formatted(const char* format, ...) {
  char buffer[kLogMessageBuffer];
  va_list arguments;
  va_start(arguments, format);
  const std::string_view message = formatLogMessage(buffer, format, arguments);
  va_end(arguments);
  return std::string(message);
}

TEST(ProxyLogMessage, MessagesLongerThan255CharactersKeep251AndAnEllipsis) {
  const std::string fits(254, 'a');
  EXPECT_EQ(formatted("%s\n", fits.c_str()), fits + "\n");
  const std::string longer(255, 'b');
  EXPECT_EQ(formatted("%s\n", longer.c_str()), std::string(251, 'b') + "...\n");
  const std::string data(1000, 'c');
  EXPECT_EQ(formatted("<-- (%d, %d) %.*s\n", 1000, 0, 1000, data.c_str()).size(), 255u);
}

}  // namespace
}  // namespace velto::websocket
