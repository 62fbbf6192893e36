// A library for the loading tests to load.
extern "C" int platform_test_answer() { return 42; }
