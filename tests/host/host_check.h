/* The checks of the host programs in this folder: each is a host
 * application of one library, built against its installed headers and its
 * pkg-config name only. */
#ifndef HOST_CHECK_H
#define HOST_CHECK_H

#include <stdio.h>

static int failures = 0;

#define CHECK(cond)                                                            \
  do {                                                                         \
    if (!(cond)) {                                                             \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                              \
    }                                                                          \
  } while (0)

#ifndef HOST_RESULT_UNUSED
/* The end of main: 0 when every check held. */
static int host_result(const char* name) {
  if (failures) {
    fprintf(stderr, "%s: %d check(s) failed\n", name, failures);
    return 1;
  }
  printf("%s passed\n", name);
  return 0;
}
#endif

#endif
