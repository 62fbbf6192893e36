// Entry points never let an error escape to the host: whatever an entry point's body throws
// (a shared block that cannot be created, a failed allocation) is shown through the host's
// error function with its text, and the entry point answers with its failure value.
#pragma once

#include <exception>

#include "plugin/core/host_functions.h"

namespace kavory {

template <class Result, class Body>
Result guarded(Result failed, Body&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& e) {
    try {
      showError(e.what());
    } catch (...) {
    }
  } catch (...) {
    try {
      showError("Unexpected failure in the Kavory plugin");
    } catch (...) {
    }
  }
  return failed;
}

}  // namespace kavory
