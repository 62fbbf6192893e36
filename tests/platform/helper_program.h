// The second process of the platform tests (platform_test_helper.cpp), driven through its
// standard input and output with kavory::testing::ChildProcess.
#pragma once

#include <string>

namespace platform::testing {

inline std::string helperPath() { return PLATFORM_TEST_HELPER; }

}  // namespace platform::testing
