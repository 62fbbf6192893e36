// What SharedWakeup does the same on every system: handing a handle from one object to another.
// The waiting and waking are the system's, in src/<system>/shared_wakeup.cpp.
#include "platform/shared_wakeup.h"

namespace platform {

SharedWakeup::~SharedWakeup() { close(); }

SharedWakeup::SharedWakeup(SharedWakeup&& other) noexcept : impl_(other.impl_) { other.impl_ = nullptr; }

SharedWakeup& SharedWakeup::operator=(SharedWakeup&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = other.impl_;
    other.impl_ = nullptr;
  }
  return *this;
}

}  // namespace platform
