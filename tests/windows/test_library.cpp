// A library for the loading tests to load.
extern "C" __declspec(dllexport) int windows_test_answer() { return 42; }
