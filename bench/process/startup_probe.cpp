// A program that links the platform library and does nothing else: what any of this
// system's programs pays to start and end before it does its own work.
#include "rack_platform.h"

int main() {
  // One call, so that the library is needed and initialised as in every program.
  return GetCurrentThreadId() != 0 ? 0 : 1;
}
