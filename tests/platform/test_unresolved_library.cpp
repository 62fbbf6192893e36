// A library that needs a function nobody provides: loading it must fail at once, not at the
// first call.
extern "C" int platform_test_nowhere();
extern "C" int platform_test_calls_nowhere() { return platform_test_nowhere(); }
