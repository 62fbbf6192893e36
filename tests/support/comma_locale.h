// For the scope of one test, the process's numeric locale is one that writes and reads a
// decimal comma, as a host application may set it. Where the system offers none, active() is
// false and the test skips.
#pragma once

#include <string>

namespace kavory::testing {

class CommaLocale {
 public:
  CommaLocale();
  ~CommaLocale();
  CommaLocale(const CommaLocale&) = delete;
  CommaLocale& operator=(const CommaLocale&) = delete;

  bool active() const { return active_; }

 private:
  std::string saved_;
  bool active_ = false;
  bool setLocalePath_ = false;
};

}  // namespace kavory::testing

#define KAVORY_SKIP_WITHOUT(locale) \
  if (!(locale).active()) GTEST_SKIP() << "no locale with a decimal comma on this system"
