// A library that loads another by name, so the search starts beside it.
#include "rack_platform.h"

extern "C" __attribute__((visibility("default"))) HMODULE kernel_asker_load(const char* name) {
  return LoadLibraryA(name);
}
