// named-objects.exe: the table of event names (tests/platform/named_object_names.h)
// against the system's CreateEventA and OpenEventA. Prints one line per row that the
// system answers otherwise, then "names: N differ", and exits 1 when any does.
#include <windows.h>

#include <cstdio>

#include "named_object_names.h"

int main() {
  DWORD session = 0;
  ProcessIdToSessionId(GetCurrentProcessId(), &session);
  int differ = 0;
  for (const namedcases::Case& c : namedcases::kCases) {
    HANDLE plain = CreateEventA(nullptr, TRUE, FALSE, "N");
    SetLastError(12345);
    HANDLE opened = OpenEventA(SYNCHRONIZE, FALSE, c.name);
    DWORD openError = opened != nullptr ? 0 : GetLastError();
    SetLastError(12345);
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, c.name);
    DWORD error = GetLastError();
    bool isN = c.names == namedcases::kTheObjectN ||
               (c.names == namedcases::kNInSessionZero && session == 0);
    bool same = c.error != 0 ? event == nullptr && error == c.error && opened == nullptr &&
                                   openError == c.error
                             : event != nullptr && error == (isN ? ERROR_ALREADY_EXISTS : 0) &&
                                   (opened != nullptr) == isN;
    if (!same) {
      ++differ;
      std::printf("%s: create %s (error %lu), open %s (error %lu)\n", c.name,
                  event != nullptr ? "made" : "failed", error,
                  opened != nullptr ? "made" : "failed", openError);
    }
    if (event != nullptr) CloseHandle(event);
    if (opened != nullptr) CloseHandle(opened);
    CloseHandle(plain);
  }
  std::printf("names: %d differ (session %lu)\n", differ, session);
  return differ == 0 ? 0 : 1;
}
