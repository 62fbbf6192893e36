// The second process of the Windows tests (windows_test_peer.cpp, see there for its commands),
// driven through its standard input and output with kavory::testing::ChildProcess.
#pragma once

#include <string>

namespace platform::windows_testing {

// The peer program, and the file that it names in a report (beside the test program).
inline std::string peerPath() { return WINDOWS_TEST_PEER; }

}  // namespace platform::windows_testing
