// PeakMemory: the resident-memory high-water mark of the test process (or of the program
// a test runs), for tests that check a reader holds no more than a small multiple of its
// limit. Compare the mark before and after the read, with the bound scaled by
// `kResidentBytesPerByte`.
//
// Thread contract: any thread; reads the process's own usage, takes no lock.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <fstream>
#include <string>

namespace QelTest {

// Resident bytes a touched byte of the program costs: under the thread sanitizer its
// shadow memory comes on top of each one.
#if defined(__SANITIZE_THREAD__)
constexpr int64_t kResidentBytesPerByte = 6;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr int64_t kResidentBytesPerByte = 6;
#else
constexpr int64_t kResidentBytesPerByte = 1;
#endif
#else
constexpr int64_t kResidentBytesPerByte = 1;
#endif

// The most resident memory this process has held so far, in bytes.
inline int64_t peakResidentBytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return int64_t(usage.ru_maxrss) * 1024;
}

// The same for another process of this user (its "VmHWM"); -1 when it cannot be read.
inline int64_t peakResidentBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

}  // namespace QelTest
