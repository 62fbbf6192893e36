# The sanitizer passes of scripts/test-sanitizers pick their tests by ctest label: "asan" for
# AddressSanitizer with UndefinedBehaviorSanitizer, "tsan" for ThreadSanitizer, "asan+tsan" for
# both (ctest -L takes a regular expression). A test program joins a pass with
#   gtest_discover_tests(program ... PROPERTIES LABELS <label>)
#   kavory_sanitizer_passes(program <label>)
# the second of which makes the pass's build target (asan_tests, tsan_tests) build it.
add_custom_target(asan_tests)
add_custom_target(tsan_tests)
function(kavory_sanitizer_passes target label)
  foreach(pass asan tsan)
    if(label MATCHES ${pass})
      add_dependencies(${pass}_tests ${target})
    endif()
  endforeach()
endfunction()
