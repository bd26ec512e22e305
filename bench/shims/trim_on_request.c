/* trim_on_request: a library preloaded (LD_PRELOAD) into the program so that a
 * benchmark can see what its resident memory would be after malloc_trim, whether or
 * not the program trims by itself. At load it starts one thread that waits on the FIFO
 * named by QUILLMAR_TRIM_REQUEST; for each byte read it runs malloc_trim(0) and writes
 * one byte to the FIFO named by QUILLMAR_TRIM_DONE. Both FIFOs are made by the
 * benchmark before the program starts; without those variables the library does
 * nothing.
 *
 * Cost to the program: that thread (blocked in read between requests, all signals
 * blocked, so it never takes one of the program's) and two descriptors. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <unistd.h>

static int request_fd = -1, done_fd = -1;

static void* serve(void* unused) {
  (void)unused;
  char c;
  while (read(request_fd, &c, 1) == 1) {
    malloc_trim(0);
    if (write(done_fd, "t", 1) != 1) break;
  }
  return NULL;
}

__attribute__((constructor)) static void start_serving(void) {
  const char* request = getenv("QUILLMAR_TRIM_REQUEST");
  const char* done = getenv("QUILLMAR_TRIM_DONE");
  if (!request || !done) return;
  /* Read-write opens of a FIFO return at once, with or without a peer. */
  request_fd = open(request, O_RDWR | O_CLOEXEC);
  done_fd = open(done, O_RDWR | O_CLOEXEC);
  if (request_fd < 0 || done_fd < 0) return;
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  pthread_t thread;
  if (pthread_create(&thread, NULL, serve, NULL) == 0) pthread_detach(thread);
  pthread_sigmask(SIG_SETMASK, &old, NULL);
}
