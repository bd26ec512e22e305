// BenchSize: how large a benchmark program runs. `--<name>=N` on its command line,
// else the environment variable given, else the full size; the smaller size when the
// only measure given is a --benchmark_min_time below 0.1 (the CI smoke run) and no
// size is. The size flag is taken out of the arguments handed on to the library.
//
// Thread contract: main's thread, before the benchmarks start.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct BenchSize {
  int64_t value = 0;
  bool shortRun = false;  // the CI smoke run: keep every other figure small too
};

inline BenchSize benchSize(std::vector<char*>& args, const char* name, const char* envName, int64_t full,
                           int64_t smoke) {
  const std::string flag = std::string("--") + name + "=";
  BenchSize size{full, false};
  bool given = false;
  std::vector<char*> kept;
  for (char* arg : args) {
    if (std::strncmp(arg, flag.c_str(), flag.size()) == 0) {
      size.value = std::atoll(arg + flag.size());
      given = true;
      continue;
    }
    if (std::strncmp(arg, "--benchmark_min_time=", 21) == 0 && std::strtod(arg + 21, nullptr) < 0.1)
      size.shortRun = true;
    kept.push_back(arg);
  }
  args = kept;
  if (!given) {
    if (const char* env = std::getenv(envName)) {
      size.value = std::atoll(env);
      given = true;
    }
  }
  if (!given && size.shortRun) size.value = smoke;
  return size;
}
