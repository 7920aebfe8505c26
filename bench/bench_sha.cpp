// Digest of one file with the update code's FileSha256Hex, for bench_sha.py:
// prints the digest and the seconds it took.

#include "update/signature.h"

#include <chrono>
#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: bench_sha FILE\n", stderr);
    return 2;
  }
  try {
    const auto t0 = std::chrono::steady_clock::now();
    const std::string hex = FileSha256Hex(argv[1]);
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("%s %.3f\n", hex.c_str(), s);
    return hex.empty() ? 1 : 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_sha: %s\n", e.what());
    return 1;
  }
}
