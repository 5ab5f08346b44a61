/* Preloaded into a filter by the tests: malloc and calloc fail for one
   request size, named by HALVORN_FAIL_MALLOC_SIZE, so that the filter's
   handling of a failed allocation can be checked in the real program. */
#include <stddef.h>
#include <stdlib.h>

extern void* __libc_malloc(size_t size);
extern void* __libc_calloc(size_t count, size_t size);

static size_t FailingSize(void) {
  static int known;
  static size_t size;
  if (!known) {
    const char* value = getenv("HALVORN_FAIL_MALLOC_SIZE");
    size = value ? (size_t)strtoull(value, NULL, 10) : 0;
    known = 1;
  }
  return size;
}

void* malloc(size_t size) {
  if (size != 0 && size == FailingSize()) return NULL;
  return __libc_malloc(size);
}

void* calloc(size_t count, size_t size) {
  if (count != 0 && size != 0 && count * size == FailingSize()) return NULL;
  return __libc_calloc(count, size);
}
