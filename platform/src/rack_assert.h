// RACK_ASSERT states an invariant of the platform where the code relies on it. It is
// checked in Debug builds (the asan, tsan and fuzz presets among them) and compiled out
// where NDEBUG is defined (RelWithDebInfo): a broken invariant there is a fault to find
// in a debug build, not a condition to handle. A failure names the condition and its
// place on standard error and aborts the process.
#ifndef RACK_PLATFORM_RACK_ASSERT_H
#define RACK_PLATFORM_RACK_ASSERT_H

namespace rackplat {
[[noreturn]] void AssertFailed(const char* condition, const char* file, int line);
}

#ifdef NDEBUG
#define RACK_ASSERT(condition) static_cast<void>(sizeof(!(condition)))
#else
#define RACK_ASSERT(condition) \
  ((condition) ? static_cast<void>(0) : ::rackplat::AssertFailed(#condition, __FILE__, __LINE__))
#endif

#endif
