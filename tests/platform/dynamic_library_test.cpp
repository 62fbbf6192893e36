/*
 * Loads real shared libraries through DynamicLibrary and checks both outcomes: a handle that tests
 * true and resolves symbols, or an empty handle with the system's reason in the error text.
 */
#include "platform/dynamic_library.h"

#include <string>

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(DynamicLibraryTest, loadsALibraryAndCallsItsExport) {
  std::string error;
  DynamicLibrary library = DynamicLibrary::load(PLATFORM_TEST_LIBRARY, error);
  ASSERT_TRUE(library) << error;
  EXPECT_EQ(error, "");
  auto answer = reinterpret_cast<int (*)()>(library.symbol("platform_test_answer"));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer(), 42);
  EXPECT_EQ(library.symbol("platform_test_absent"), nullptr);

  // A move hands the library over: the source tests false and finds no symbols, while the target
  // still resolves them until unload() empties it too.
  DynamicLibrary moved = std::move(library);
  EXPECT_FALSE(library);
  EXPECT_EQ(library.symbol("platform_test_answer"), nullptr);
  EXPECT_NE(moved.symbol("platform_test_answer"), nullptr);
  moved.unload();
  EXPECT_FALSE(moved);
}

TEST(DynamicLibraryTest, failsWithTheSystemsReason) {
  struct Case {
    std::string path;
    std::string reasonContains;
  };
  const Case cases[] = {
      {"/nonexistent/libkavory_absent.so", "libkavory_absent.so"},
      // Every symbol is resolved at load time, so a missing one fails now and not at first call.
      {PLATFORM_TEST_UNRESOLVED_LIBRARY, "platform_test_nowhere"},
  };
  for (const Case& c : cases) {
    std::string error;
    DynamicLibrary library = DynamicLibrary::load(c.path, error);
    EXPECT_FALSE(library) << c.path;
    // Only a fragment is compared, because the rest of the message is the system's own wording.
    EXPECT_NE(error.find(c.reasonContains), std::string::npos) << error;
  }
}

}  // namespace
}  // namespace platform
