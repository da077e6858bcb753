// An agent library with SubServiceControl only, as one built elsewhere may be: every code
// succeeds and nothing is polled. rack-host must find it where --library-path says and
// run without the poll record, its polls then unknown.
#include "rackagent.h"

extern "C" RACK_EXPORT DWORD WINAPI SubServiceControl(DWORD controlCode, PHKEY configKey) {
  (void)controlCode;
  (void)configKey;
  return 0;
}
