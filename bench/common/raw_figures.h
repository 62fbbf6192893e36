// The raw figures of a benchmark, as CSV files for scripts/plot-bench: every latency sample of
// each path, and each path's throughput. A benchmark NAME writes, into $KAVORY_BENCH_CSV_DIR
// (default: the current directory),
//   NAME_latency.csv     path,unit,value   one line per sample
//   NAME_throughput.csv  path,unit,value   one line per path
// beside the table it prints. A path holds no double quote; it is quoted, as it may hold commas.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace bench {

class RawFigures {
 public:
  explicit RawFigures(const std::string& name) {
    const char* dir = std::getenv("KAVORY_BENCH_CSV_DIR");
    const std::string prefix = (dir && *dir ? std::string(dir) + "/" : std::string()) + name;
    latency_ = open(prefix + "_latency.csv");
    throughput_ = open(prefix + "_throughput.csv");
  }
  ~RawFigures() {
    for (std::FILE* file : {latency_, throughput_})
      if (file) std::fclose(file);
  }
  RawFigures(const RawFigures&) = delete;
  RawFigures& operator=(const RawFigures&) = delete;

  void latency(const std::string& path, const char* unit, const std::vector<std::int64_t>& samples) {
    if (!latency_) return;
    for (const std::int64_t value : samples)
      std::fprintf(latency_, "\"%s\",%s,%lld\n", path.c_str(), unit, static_cast<long long>(value));
  }
  void throughput(const std::string& path, const char* unit, double value) {
    if (throughput_) std::fprintf(throughput_, "\"%s\",%s,%.6g\n", path.c_str(), unit, value);
  }

 private:
  static std::FILE* open(const std::string& file) {
    std::FILE* out = std::fopen(file.c_str(), "w");
    if (!out) {
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
      return nullptr;
    }
    std::fprintf(out, "path,unit,value\n");
    return out;
  }

  std::FILE* latency_ = nullptr;
  std::FILE* throughput_ = nullptr;
};

}  // namespace bench
