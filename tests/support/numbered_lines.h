// Reading a log's lines, and lines that several threads write at once into a log whose file is
// moved aside when full, with the check that none of them was lost, cut or mixed with another at
// a switch of files.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace kavory::testing {

// The lines of `text` without their line ends (LF, or CR LF as Windows writes them).
inline std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

// The lines of the file at `path`, read the same way; none when it cannot be read.
inline std::vector<std::string> linesOfFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return linesOf(text.str());
}

// `threads` threads at once each write `count` lines "t<thread> line <number> xxx…\n" through
// `write`, numbered from 0, each line the same length.
inline void writeNumberedLines(int threads, int count, const std::function<void(const char* line)>& write) {
  const std::string filler(60, 'x');
  std::vector<std::thread> writers;
  for (int t = 0; t < threads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < count; ++i) {
        char line[96];
        std::snprintf(line, sizeof line, "t%d line %06d %s\n", t, i, filler.c_str());
        write(line);
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
}

// `lines` are the older file's, then the newer one's. Each is a whole numbered line after what
// the log puts first (`prefix`, a regular expression), and the lines of each thread that still
// has some there follow each other without a gap up to its last one; one thread at least has.
inline void expectNumberedLinesWhole(const std::vector<std::string>& lines, const std::string& prefix, int threads,
                                     int count) {
  const std::regex whole(prefix + R"(t(\d) line (\d{6}) x{60})");
  std::vector<int> next(threads, -1);
  for (const std::string& line : lines) {
    std::smatch match;
    if (!std::regex_match(line, match, whole)) {
      ADD_FAILURE() << "cut or mixed: " << line;
      return;
    }
    const int thread = std::stoi(match[1]), number = std::stoi(match[2]);
    if (next[thread] >= 0) {
      EXPECT_EQ(number, next[thread]) << line;
    }
    next[thread] = number + 1;
  }
  int present = 0;
  for (int t = 0; t < threads; ++t) {
    if (next[t] < 0) continue;
    ++present;
    EXPECT_EQ(next[t], count) << "thread " << t;
  }
  EXPECT_GT(present, 0);
}

}  // namespace kavory::testing
