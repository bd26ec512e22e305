// PeakMemory: the resident-memory high-water mark of the test process, for tests that
// check a reader holds no more than a small multiple of its limit. Compare the mark
// before and after the read, with the bound scaled by `kResidentBytesPerByte`.
//
// Thread contract: any thread; reads the process's own usage, takes no lock.
#pragma once

#include <sys/resource.h>

#include <cstdint>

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

}  // namespace QelTest
