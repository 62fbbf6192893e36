#include "tests/support/comma_locale.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace kavory::testing {
namespace {

bool tryCommaLocale() {
  // glibc's names, then the Windows runtime's.
  for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "German_Germany.1252", "German", "de-DE"}) {
    if (std::setlocale(LC_NUMERIC, name) == nullptr) continue;
    if (std::strcmp(std::localeconv()->decimal_point, ",") == 0) return true;
  }
  return false;
}

}  // namespace

CommaLocale::CommaLocale() {
  if (const char* current = std::setlocale(LC_NUMERIC, nullptr)) saved_ = current;
  active_ = tryCommaLocale();
#if defined(KAVORY_TEST_LOCALE_DIR)
  // Machines seldom have one installed; the build makes one from the system's locale sources.
  if (!active_ && std::getenv("LOCPATH") == nullptr) {
    ::setenv("LOCPATH", KAVORY_TEST_LOCALE_DIR, 1);
    setLocalePath_ = true;
    active_ = tryCommaLocale();
  }
#endif
  if (!active_) std::setlocale(LC_NUMERIC, saved_.c_str());
}

CommaLocale::~CommaLocale() {
  std::setlocale(LC_NUMERIC, saved_.c_str());
#if defined(KAVORY_TEST_LOCALE_DIR)
  if (setLocalePath_) ::unsetenv("LOCPATH");
#endif
}

}  // namespace kavory::testing
