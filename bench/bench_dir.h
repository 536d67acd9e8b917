// The directory of a benchmark's databases: a fresh one under the system's temporary directory,
// removed with its content when the benchmark ends.
#ifndef KELTO_BENCH_BENCH_DIR_H
#define KELTO_BENCH_BENCH_DIR_H

#include <filesystem>
#include <random>
#include <string>

class BenchDir {
  public:
    // zPrefix names the benchmark; a random number makes the directory its own.
    explicit BenchDir(const char *zPrefix) {
        std::error_code ec;
        sDir_ = std::filesystem::temp_directory_path(ec) /
                (zPrefix + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(sDir_, ec);
    }
    ~BenchDir() {
        std::error_code ec;
        std::filesystem::remove_all(sDir_, ec);
    }
    BenchDir(const BenchDir &) = delete;
    BenchDir &operator=(const BenchDir &) = delete;
    std::string Path(const char *zName) const { return (sDir_ / zName).string(); }

  private:
    std::filesystem::path sDir_;
};

#endif
