// A library that loads another by name, so the search starts beside it.
#include "rack_platform.h"

extern "C" __attribute__((visibility("default"))) HMODULE kernel_asker_load(const char* name) {
  HMODULE module = LoadLibraryA(name);
  // Keeps the call out of tail position: a sibling call would leave the return address,
  // and so the asking module, to whoever called us.
  __asm__ volatile("" : : "r"(module) : "memory");
  return module;
}
