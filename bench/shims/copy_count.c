/* copy_count: a library preloaded (LD_PRELOAD) into the program for a counting stretch
 * of a benchmark. It stands in for the C library's block copies (memcpy, memmove,
 * mempcpy and their _chk forms), passes each on to the real one, and counts the copies
 * that carry a page's text: a copy of at least QUILLMAR_COPY_MIN bytes (default 256)
 * whose source holds the bytes of QUILLMAR_COPY_MARK. The counts live in the file
 * named by QUILLMAR_COPY_COUNTS (at least one page long, made by the benchmark), mapped
 * shared, so the benchmark reads them while the program runs: see `struct counts`.
 * Without those two variables it counts nothing.
 *
 * What it sees: every such copy made through the dynamic symbol, from the program
 * itself, libstdc++ (string and vector copies), Lua, SQLite and the other libraries.
 * What it cannot see: copies made inside the C library (realloc moving a block,
 * stdio buffers), copies the compiler turned into inline code (a fixed-size copy, a
 * byte loop), and the kernel's copies (recv, send, write, pwrite).
 *
 * Threads: any thread may copy; the counters are added to atomically. The real
 * functions are found on first use; a copy made while one is being found (by the
 * lookup itself, or by another thread meanwhile) goes through a plain byte loop. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* The layout of the counts file, read by the benchmark (bench/ProgramProbe.h). */
struct counts {
  uint64_t marked_copies; /* copies holding the mark */
  uint64_t marked_bytes;  /* their bytes */
  uint64_t large_copies;  /* of those, copies of at least QUILLMAR_COPY_LARGE bytes */
};

typedef void* (*copy_fn)(void*, const void*, size_t);
typedef void* (*checked_copy_fn)(void*, const void*, size_t, size_t);

static struct counts* counts_map;
static const char* mark;
static size_t mark_length;
static size_t min_size = 256;
static size_t large_size = (size_t)-1;

/* NULL while another lookup is under way (dlsym may copy, or another thread looks). */
static void* find(const char* name) {
  static int finding;
  if (__atomic_exchange_n(&finding, 1, __ATOMIC_ACQUIRE)) return NULL;
  void* f = dlsym(RTLD_NEXT, name);
  __atomic_store_n(&finding, 0, __ATOMIC_RELEASE);
  return f;
}

/* Used only until the real function is known. */
static void* byte_copy(void* dst, const void* src, size_t n) {
  volatile unsigned char* d = dst;
  const volatile unsigned char* s = src;
  if (d < s) {
    for (size_t i = 0; i < n; ++i) d[i] = s[i];
  } else {
    for (size_t i = n; i > 0; --i) d[i - 1] = s[i - 1];
  }
  return dst;
}

static void note(const void* src, size_t n) {
  if (!counts_map || n < min_size || !memmem(src, n, mark, mark_length)) return;
  __atomic_fetch_add(&counts_map->marked_copies, 1, __ATOMIC_RELAXED);
  __atomic_fetch_add(&counts_map->marked_bytes, n, __ATOMIC_RELAXED);
  if (n >= large_size) __atomic_fetch_add(&counts_map->large_copies, 1, __ATOMIC_RELAXED);
}

static size_t size_from(const char* name, size_t fallback) {
  const char* text = getenv(name);
  if (!text || !*text) return fallback;
  return (size_t)strtoull(text, NULL, 10);
}

__attribute__((constructor)) static void start_counting(void) {
  const char* path = getenv("QUILLMAR_COPY_COUNTS");
  const char* m = getenv("QUILLMAR_COPY_MARK");
  if (!path || !m || !*m) return;
  min_size = size_from("QUILLMAR_COPY_MIN", min_size);
  large_size = size_from("QUILLMAR_COPY_LARGE", large_size);
  int fd = open(path, O_RDWR | O_CLOEXEC);
  if (fd < 0) return;
  void* p = mmap(NULL, sizeof(struct counts), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return;
  mark = m;
  mark_length = strlen(m);
  __atomic_store_n(&counts_map, (struct counts*)p, __ATOMIC_RELEASE);
}

#define REAL(type, name, fallback)                            \
  static type real_##name;                                    \
  static type get_##name(void) {                              \
    type f = __atomic_load_n(&real_##name, __ATOMIC_ACQUIRE); \
    if (f) return f;                                          \
    f = (type)find(#name);                                    \
    if (!f) return fallback;                                  \
    __atomic_store_n(&real_##name, f, __ATOMIC_RELEASE);      \
    return f;                                                 \
  }

static void* byte_pcopy(void* dst, const void* src, size_t n) { return (char*)byte_copy(dst, src, n) + n; }
static void* byte_copy_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  (void)dst_size;
  return byte_copy(dst, src, n);
}
static void* byte_pcopy_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  (void)dst_size;
  return byte_pcopy(dst, src, n);
}

REAL(copy_fn, memcpy, byte_copy)
REAL(copy_fn, memmove, byte_copy)
REAL(copy_fn, mempcpy, byte_pcopy)
REAL(copy_fn, __mempcpy, byte_pcopy)
REAL(checked_copy_fn, __memcpy_chk, byte_copy_chk)
REAL(checked_copy_fn, __memmove_chk, byte_copy_chk)
REAL(checked_copy_fn, __mempcpy_chk, byte_pcopy_chk)

void* memcpy(void* dst, const void* src, size_t n) {
  note(src, n);
  return get_memcpy()(dst, src, n);
}
void* memmove(void* dst, const void* src, size_t n) {
  note(src, n);
  return get_memmove()(dst, src, n);
}
void* mempcpy(void* dst, const void* src, size_t n) {
  note(src, n);
  return get_mempcpy()(dst, src, n);
}
void* __mempcpy(void* dst, const void* src, size_t n) {
  note(src, n);
  return get___mempcpy()(dst, src, n);
}
void* __memcpy_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  note(src, n);
  return get___memcpy_chk()(dst, src, n, dst_size);
}
void* __memmove_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  note(src, n);
  return get___memmove_chk()(dst, src, n, dst_size);
}
void* __mempcpy_chk(void* dst, const void* src, size_t n, size_t dst_size) {
  note(src, n);
  return get___mempcpy_chk()(dst, src, n, dst_size);
}
