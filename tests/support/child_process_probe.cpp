// The program that child_process_test.cpp starts.
//   talk         answers each line of its input with the line itself; exits with 7 at its end
//   print TEXT   writes TEXT, the variable KAVORY_PROBE and whether its input was empty, then a
//                line to standard error
//   sleep        sleeps for a minute, whatever its input
//   console      writes to standard output, error and output again, then its working directory
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "talk") {
    for (std::string line; std::getline(std::cin, line);) std::cout << line << std::endl;
    return 7;
  }
  if (mode == "print" && argc == 3) {
    const char* variable = std::getenv("KAVORY_PROBE");
    std::cout << argv[2] << "\n"
              << (variable != nullptr ? variable : "(unset)") << "\n"
              << (std::cin.get() == EOF ? "no input" : "input") << std::endl;
    std::cerr << "to standard error" << std::endl;
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::minutes(1));
    return 0;
  }
  if (mode == "console") {
    std::cout << "out" << std::endl;
    std::cerr << "err" << std::endl;
    std::cout << "out again\n" << std::filesystem::current_path().string() << std::endl;
    return 0;
  }
  std::cerr << "unknown mode\n";
  return 2;
}
