// What a broken invariant does (rack_assert.h): one line on standard error, written with
// one system call so that it survives a process that is going down, then abort.
#include "rack_assert.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace rackplat {

void AssertFailed(const char* condition, const char* file, int line) {
  char text[512];
  int n = std::snprintf(text, sizeof(text), "%s:%d: invariant broken: %s\n", file, line, condition);
  if (n > 0) (void)!::write(STDERR_FILENO, text, n < (int)sizeof(text) ? n : sizeof(text) - 1);
  std::abort();
}

}  // namespace rackplat
