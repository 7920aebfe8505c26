// LoadHistory on a 100 MB history file, in long lines (25 lines of 4 MB: a
// peer can send such messages) and in short ones (1.25 million lines of 80
// bytes), against reading the same file whole and splitting it once, the
// least any loader has to do when it must look at every byte.
//
//   build/bench/bench_history [--benchmark_repetitions=3]

#include "platform/platform.h"
#include "storage/history.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int64_t FileBytes = 100 * 1000 * 1000;
constexpr int ShownLines = 200; // what a chat window asks for

struct THistoryFile {
  std::string Dir;
  std::string PeerId;

  THistoryFile(const std::string& name, int64_t lineBytes) : PeerId(name) {
    Dir = (std::filesystem::temp_directory_path() / ("vl-bench-history-" + name)).string();
    std::filesystem::create_directories(Dir);
    std::string line(size_t(lineBytes - 2), 'x');
    line += "\r\n";
    std::string all;
    all.reserve(size_t(FileBytes));
    while (int64_t(all.size()) + lineBytes <= FileBytes)
      all += line;
    std::FILE* f = std::fopen(HistoryFileName(Dir, PeerId).c_str(), "wb");
    std::fwrite(all.data(), 1, all.size(), f);
    std::fclose(f);
  }
  ~THistoryFile() { std::filesystem::remove_all(Dir); }
};

THistoryFile& longLines() {
  static THistoryFile f("long", 4 * 1000 * 1000);
  return f;
}
THistoryFile& shortLines() {
  static THistoryFile f("short", 80);
  return f;
}

void runLoad(benchmark::State& state, THistoryFile& file) {
  size_t lines = 0;
  for (auto _ : state) {
    auto got = LoadHistory(file.Dir, file.PeerId, ShownLines);
    lines = got.size();
    benchmark::DoNotOptimize(got.data());
  }
  state.counters["lines"] = double(lines);
}

// The baseline: the whole file read at once, then cut into lines.
void runWhole(benchmark::State& state, THistoryFile& file) {
  size_t lines = 0;
  for (auto _ : state) {
    std::string data;
    platform::ReadWholeFile(HistoryFileName(file.Dir, file.PeerId), data);
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (size_t i = 0; i < data.size(); ++i) {
      if (data[i] == '\n') {
        parts.emplace_back(data.data() + start, i - start);
        start = i + 1;
      }
    }
    lines = parts.size();
    benchmark::DoNotOptimize(parts.data());
  }
  state.counters["lines"] = double(lines);
}

void BM_LoadHistory_25Lines(benchmark::State& s) {
  runLoad(s, longLines());
}
void BM_WholeFile_25Lines(benchmark::State& s) {
  runWhole(s, longLines());
}
void BM_LoadHistory_1250kLines(benchmark::State& s) {
  runLoad(s, shortLines());
}
void BM_WholeFile_1250kLines(benchmark::State& s) {
  runWhole(s, shortLines());
}

BENCHMARK(BM_LoadHistory_25Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFile_25Lines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadHistory_1250kLines)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WholeFile_1250kLines)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
