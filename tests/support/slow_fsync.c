/* Preloaded into the printer application by the tests: every fsync and
   fdatasync first waits HALVORN_SLOW_FSYNC_MS milliseconds, as on the
   SD card of a small till board while something else writes. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

static void WaitForTheDisk(void) {
  const char* value = getenv("HALVORN_SLOW_FSYNC_MS");
  const long ms = value ? strtol(value, NULL, 10) : 0;
  const struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  if (ms > 0) nanosleep(&wait, NULL);
}

int fsync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  WaitForTheDisk();
  return real(fd);
}

int fdatasync(int fd) {
  static int (*real)(int);
  if (!real) real = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  WaitForTheDisk();
  return real(fd);
}
