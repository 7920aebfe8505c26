// Searching the whole history: 100 000 messages kept for 20 peers (every
// tenth message three lines long), searched for a word that 100 of them
// hold, letters of either case matching, against two baselines over the
// same files in the same run: grep -F -i -c over the folder (a process per
// search, as a user would run it), and a plain loop that reads every file
// whole, lowers it and finds the word with std::string::find line by line.
// Interleaved rounds; median, lowest and highest time of each.
//
//   build/bench/bench_search [rounds]

#include "platform/platform.h"
#include "storage/history.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

constexpr int Messages = 100000;
constexpr int Peers = 20;
constexpr int WordEvery = 1000;  // messages per one that holds the word
constexpr size_t MaxHits = 1000; // what the search window asks for
const std::string Word = "Quokka";

std::string makeHistory(const std::string& dir) {
  std::filesystem::create_directories(dir);
  static const char* words[] = {"lunch",   "build",  "report", "meeting", "coffee",
                                "printer", "friday", "review", "later",   "thanks"};
  std::vector<std::string> files(Peers);
  unsigned seed = 12345;
  auto rnd = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int m = 0; m < Messages; ++m) {
    std::string line = "[2026-12-01 10:05] Someone: ";
    for (int w = 0; w < 8; ++w)
      line += std::string(words[rnd() % 10]) + ' ';
    if (m % WordEvery == 7) line += "the quokka";
    line += "\r\n";
    if (m % 10 == 3) line += "        and a second line\r\n        and a third\r\n";
    files[size_t(m % Peers)] += line;
  }
  for (int p = 0; p < Peers; ++p) {
    std::FILE* f = std::fopen((dir + "/peer-" + std::to_string(p) + ".log").c_str(), "wb");
    std::fwrite(files[size_t(p)].data(), 1, files[size_t(p)].size(), f);
    std::fclose(f);
  }
  return dir;
}

size_t plainLoop(const std::string& dir, const std::string& word) {
  std::string needle = word;
  for (char& c : needle)
    c = char(std::tolower(static_cast<unsigned char>(c)));
  size_t hits = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    std::string data;
    platform::ReadWholeFile(e.path().string(), data);
    for (char& c : data)
      c = char(std::tolower(static_cast<unsigned char>(c)));
    size_t start = 0;
    while (start < data.size()) {
      size_t end = data.find('\n', start);
      if (end == std::string::npos) end = data.size();
      if (std::string_view(data).substr(start, end - start).find(needle) != std::string::npos)
        ++hits;
      start = end + 1;
    }
  }
  return hits;
}

size_t grepCount(const std::string& dir, const std::string& word) {
  const std::string cmd = "grep -F -i -r -h -c -- '" + word + "' '" + dir + "'";
  std::FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  size_t total = 0;
  char line[64];
  while (std::fgets(line, sizeof line, p))
    total += size_t(std::strtoul(line, nullptr, 10));
  pclose(p);
  return total;
}

struct TSeries {
  const char* Name;
  std::vector<double> Ms;
  size_t Hits = 0;
};

} // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 15;
  const std::string dir = (std::filesystem::temp_directory_path() / "vl-bench-search").string();
  std::filesystem::remove_all(dir);
  makeHistory(dir);
  TSeries series[] = {{"SearchAllHistory", {}}, {"grep -F -i -c", {}}, {"plain loop", {}}};
  for (int r = 0; r < rounds; ++r) {
    for (int k = 0; k < 3; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      size_t hits = 0;
      if (k == 0)
        hits = SearchAllHistory(dir, Word, MaxHits).size();
      else if (k == 1)
        hits = grepCount(dir, Word);
      else
        hits = plainLoop(dir, Word);
      const auto t1 = std::chrono::steady_clock::now();
      series[k].Ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
      series[k].Hits = hits;
    }
  }
  std::filesystem::remove_all(dir);
  std::printf("%d messages in %d files, %d rounds\n", Messages, Peers, rounds);
  std::printf("%-18s %8s %10s %8s %8s\n", "", "hits", "median ms", "min", "max");
  for (auto& s : series) {
    std::sort(s.Ms.begin(), s.Ms.end());
    std::printf("%-18s %8zu %10.2f %8.2f %8.2f\n", s.Name, s.Hits, s.Ms[s.Ms.size() / 2],
                s.Ms.front(), s.Ms.back());
  }
  // The three must agree, or the figures compare different work.
  return series[0].Hits == series[1].Hits && series[1].Hits == series[2].Hits ? 0 : 1;
}
