// The slide picture cache at its bound: pictures of 1 MB put until it has
// dropped as many as it holds, then the process's resident memory against the
// bytes the cache says it keeps. Prints figures; never fails on them.
//   build/bench/stage_cache_bench [picture KB, 1024]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "stage/stage.h"

namespace {

long residentKB() {
  std::ifstream status("/proc/self/status");
  std::string key;
  long value = 0;
  while (status >> key) {
    if (key == "VmRSS:") {
      status >> value;
      return value;
    }
    status.ignore(1 << 10, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace polanvik;
  const size_t kb = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  stage::PictureCache cache(64u << 20);
  cache.Reset("deck");
  const long before = residentKB();
  const int puts = static_cast<int>(2 * (64u << 10) / kb) + 10;
  for (int i = 0; i < puts; ++i) {
    // Bytes that differ, so that no page is shared or left untouched.
    std::string bytes(kb << 10, static_cast<char>(i));
    cache.Put("deck", i, 1080,
              std::make_shared<const presenter::Picture>(
                  presenter::Picture{std::move(bytes), "image/png"}));
  }
  const long after = residentKB();
  std::printf("cache at its bound: %zu pictures of %zu KB, %.1f MB kept, resident %+.1f MB\n",
              cache.Count(), kb, cache.Bytes() / 1048576.0, (after - before) / 1024.0);
  std::printf("FIGURE stage_cache_kept_mb %.1f\n", cache.Bytes() / 1048576.0);
  std::printf("FIGURE stage_cache_resident_mb %.1f\n", (after - before) / 1024.0);
}
