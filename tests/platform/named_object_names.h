// What CreateEventA and OpenEventA make of an event's name, as Windows resolves it: the
// table that tests/wine/windows/named_objects.cpp checks against the system's calls
// under Wine and kernel_names_test.cpp against our layer. Each row starts from an event
// named "N" held open; every handle is closed after the row.
#ifndef RACK_TESTS_PLATFORM_NAMED_OBJECT_NAMES_H
#define RACK_TESTS_PLATFORM_NAMED_OBJECT_NAMES_H

namespace namedcases {

enum Names {
  kNewObject,       // a new event (the create's last error is 0)
  kTheObjectN,      // the event "N" (ERROR_ALREADY_EXISTS)
  kNInSessionZero,  // "N" where the caller runs in session 0, as a service does; another
                    // object in any other session (Wine runs its programs in session 1)
};

struct Case {
  const char* name;
  unsigned long error;  // the failure of both calls (GetLastError), 0 when they succeed
  Names names;
};

inline constexpr Case kCases[] = {
    {"Local\\N", 0, kTheObjectN},
    {"Global\\N", 0, kNInSessionZero},
    {"n", 0, kNewObject},  // names keep their case
    {"A/B", 0, kNewObject},
    {"A\\B", 3, kNewObject},  // ERROR_PATH_NOT_FOUND: there is no directory "A"
    {"Local\\A\\B", 3, kNewObject},
    {"Global\\A\\B", 3, kNewObject},
    {"local\\N", 3, kNewObject},   // the prefixes keep their case too
    {"Local\\", 123, kNewObject},  // ERROR_INVALID_NAME
    {"Global\\", 123, kNewObject},
    {"Local\\\\N", 123, kNewObject},
    {"\\N", 161, kNewObject},  // ERROR_BAD_PATHNAME
    {"Local", 6, kNewObject},  // ERROR_INVALID_HANDLE: a link, not an event
    {"Global", 6, kNewObject},
};

}  // namespace namedcases

#endif
