// Loading and appending to a chat history against the bare machine, in
// interleaved rounds (every case once per round, the order turned each round),
// with the median, lowest and highest of the rounds.
//
// Loading: LoadHistory's last 200 lines (what a chat window asks for) of a
// 100 MB history file, once in long lines (25 lines of 4 MB: a peer can send
// such messages, and then the whole file is the tail) and once in short ones
// (1.25 million lines of 80 bytes), against `cat FILE >/dev/null` (a process
// of its own), a C loop that reads the same file in 128 KiB blocks into one
// buffer (what cat does, without its start), and ReadWholeFile plus cutting
// the result at every LF.
//
// Appending: AppendHistory of an 80-byte line, against open(O_APPEND) +
// write + close of the same line to a file in the same folder, 2000 lines a
// round each.
//
//   build/bench/bench_history [--rounds=11] [--appends=2000]

#include "bench/c/bare_files.h"
#include "platform/platform.h"
#include "storage/history.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int64_t FileBytes = 100 * 1000 * 1000;
constexpr int ShownLines = 200;

double nowMs() {
  using namespace std::chrono;
  return duration<double, std::milli>(steady_clock::now().time_since_epoch()).count();
}

struct THistoryFile {
  std::string Dir;
  std::string PeerId;
  std::string Path;

  THistoryFile(const std::string& name, int64_t lineBytes) : PeerId(name) {
    Dir = (std::filesystem::temp_directory_path() / ("vl-bench-history-" + name)).string();
    std::filesystem::create_directories(Dir);
    Path = HistoryFileName(Dir, PeerId);
    std::string line(size_t(lineBytes - 2), 'x');
    line += "\r\n";
    std::string all;
    all.reserve(size_t(FileBytes));
    while (int64_t(all.size()) + lineBytes <= FileBytes)
      all += line;
    std::FILE* f = std::fopen(Path.c_str(), "wb");
    if (!f || std::fwrite(all.data(), 1, all.size(), f) != all.size()) {
      std::perror(Path.c_str());
      std::exit(1);
    }
    std::fclose(f);
  }
  ~THistoryFile() { std::filesystem::remove_all(Dir); }
};

void runCat(const std::string& path) {
  if (bare_run_cat(path.c_str()) != 0) {
    std::fprintf(stderr, "cat failed\n");
    std::exit(1);
  }
}

size_t readLoop(const std::string& path) {
  const long long n = bare_read_file(path.c_str());
  if (n < 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  return size_t(n);
}

size_t wholeAndSplit(const std::string& path) {
  std::string data;
  platform::ReadWholeFile(path, data);
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const void* lf = std::memchr(data.data() + start, '\n', data.size() - start);
    if (!lf) break;
    const size_t at = size_t(static_cast<const char*>(lf) - data.data());
    parts.emplace_back(data.data() + start, at - start);
    start = at + 1;
  }
  return parts.size();
}

struct TCase {
  std::string Name;
  std::function<void()> Run;
  std::vector<double> Ms;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty()      ? 0
         : v.size() % 2 ? v[v.size() / 2]
                        : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

void report(const std::vector<TCase>& cases, const std::string& baseline, const char* unit,
            double scale) {
  std::map<std::string, const TCase*> byName;
  for (const auto& c : cases)
    byName[c.Name] = &c;
  const TCase& base = *byName.at(baseline);
  std::printf("%-34s %10s %10s %10s   %s\n", "case", "median", "lowest", "highest",
              ("ratio to " + baseline + " per round: median (lowest-highest)").c_str());
  for (const auto& c : cases) {
    std::vector<double> ratios;
    for (size_t i = 0; i < c.Ms.size(); ++i)
      ratios.push_back(c.Ms[i] / base.Ms[i]);
    std::printf("%-34s %8.3f%-2s %8.3f%-2s %8.3f%-2s   %.2f (%.2f-%.2f)\n", c.Name.c_str(),
                median(c.Ms) * scale, unit, *std::min_element(c.Ms.begin(), c.Ms.end()) * scale,
                unit, *std::max_element(c.Ms.begin(), c.Ms.end()) * scale, unit, median(ratios),
                *std::min_element(ratios.begin(), ratios.end()),
                *std::max_element(ratios.begin(), ratios.end()));
  }
}

void runRounds(std::vector<TCase>& cases, int rounds) {
  for (int r = 0; r < rounds; ++r) {
    for (size_t k = 0; k < cases.size(); ++k) {
      TCase& c = cases[r % 2 ? cases.size() - 1 - k : k];
      const double t0 = nowMs();
      c.Run();
      c.Ms.push_back(nowMs() - t0);
    }
  }
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 11;
  int appends = 2000;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rounds=", 9) == 0)
      rounds = std::max(1, std::atoi(argv[i] + 9));
    else if (std::strncmp(argv[i], "--appends=", 10) == 0)
      appends = std::max(1, std::atoi(argv[i] + 10));
    else {
      std::fprintf(stderr, "usage: %s [--rounds=N] [--appends=N]\n", argv[0]);
      return 2;
    }
  }

  {
    THistoryFile longLines("long", 4 * 1000 * 1000);
    THistoryFile shortLines("short", 80);
    size_t got = 0;
    std::vector<TCase> cases = {
        {"cat (process)", [&] { runCat(longLines.Path); }, {}},
        {"C read loop, 128 KiB", [&] { got += readLoop(longLines.Path); }, {}},
        {"LoadHistory, 25 x 4 MB",
         [&] { got += LoadHistory(longLines.Dir, longLines.PeerId, ShownLines).size(); },
         {}},
        {"LoadHistory, 1.25 M x 80 B",
         [&] { got += LoadHistory(shortLines.Dir, shortLines.PeerId, ShownLines).size(); },
         {}},
        {"ReadWholeFile + split, 25 x 4 MB", [&] { got += wholeAndSplit(longLines.Path); }, {}},
    };
    // Warm the page cache and check what is loaded.
    if (LoadHistory(longLines.Dir, longLines.PeerId, ShownLines).size() != 25 ||
        LoadHistory(shortLines.Dir, shortLines.PeerId, ShownLines).size() != size_t(ShownLines)) {
      std::fprintf(stderr, "LoadHistory returned the wrong lines\n");
      return 1;
    }
    runRounds(cases, rounds);
    std::printf("Loading a 100 MB history, %d rounds, warm page cache:\n", rounds);
    report(cases, "cat (process)", "ms", 1.0);
    if (got == 0) return 1;
  }

  {
    const std::string dir =
        (std::filesystem::temp_directory_path() / "vl-bench-history-append").string();
    std::filesystem::create_directories(dir);
    const std::string line(78, 'y');
    const std::string bare = dir + "/bare.log";
    const std::string withEnd = line + "\r\n";
    std::vector<TCase> cases = {
        {"open+write+close",
         [&] {
           if (bare_append(bare.c_str(), withEnd.data(), withEnd.size(), appends) != 0) {
             std::perror(bare.c_str());
             std::exit(1);
           }
         },
         {}},
        {"AppendHistory",
         [&] {
           for (int i = 0; i < appends; ++i)
             AppendHistory(dir, "peer", line);
         },
         {}},
    };
    runRounds(cases, rounds);
    std::printf("\nAppending %d lines of 80 B, %d rounds (per line):\n", appends, rounds);
    report(cases, "open+write+close", "us", 1000.0 / appends);
    const int64_t a = platform::FileSize(bare);
    const int64_t b = platform::FileSize(HistoryFileName(dir, "peer"));
    std::filesystem::remove_all(dir);
    if (a != b) {
      std::fprintf(stderr, "the two files differ in size: %lld and %lld\n", (long long)a,
                   (long long)b);
      return 1;
    }
  }
  return 0;
}
