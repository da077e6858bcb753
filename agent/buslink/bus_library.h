// The bus library binding: "orvipmb.dll" is loaded on first use and called through the
// ten named entry points of orvipmb.h. Every wrapper binds the library when it is not bound yet
// and, when that fails, returns its unbound value without calling anything, so callers see a
// missing library as failed requests. Once bound, the library stays loaded for the life
// of the process.
#ifndef RACK_BUSLINK_BUS_LIBRARY_H
#define RACK_BUSLINK_BUS_LIBRARY_H

#include "orvipmb.h"
#include "rack_platform.h"

// The library's entry points, callbacks and data kinds: orvipmb.h.

// Values the wrappers return while the library cannot be bound.
#define IPMB_UNBOUND_STATUS 0xFFFFFFFFu  // -1
#define IPMB_UNBOUND_HANDLE 0u           // setup_alert_handler: no handle

// Loads the library and resolves the ten names; an incomplete library is freed again.
// Returns 0 when bound, else the platform's error (126 for a missing file, 127 for a
// missing name).
DWORD LoadBusLibrary(void);
// Frees the library when a module handle is held and clears the binding. Returns 0.
DWORD UnloadBusLibrary(void);
// 1 while all ten entry points are bound.
DWORD IsBusLibraryBound(void);

// whoami: the 16-bit bus address of the agent's enclosure and the agent's own 8-bit bus
// address. Unbound: both fields stay unchanged.
DWORD IpmbWhoAmI(WORD* enclosureAddress, BYTE* busAddress);
// 0 when the type code is not that of a server enclosure. Unbound: -1.
DWORD IpmbIsServerEnclosure(DWORD typeCode);
// Fills the buffer (exactly the size of the data kind) on 0. Unbound: -1.
DWORD IpmbGetDataEx(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, void* buffer,
                    DWORD passThrough);
// 0 when the enclosure accepted the write. Unbound: -1.
DWORD IpmbSetData(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, const void* data);
// 0 when the dispatch client started. Unbound: -1.
DWORD IpmbStartDispatchClient(BusStopCallback stopCallback);
// The library's status. Unbound: -1.
DWORD IpmbStopDispatchClient(void);
// A non-zero handle, or 0 when the handler could not be registered. Unbound: 0.
DWORD IpmbSetupAlertHandler(BusAlertCallback alertCallback);
// The library's status. Unbound: -1.
DWORD IpmbRemoveAlertHandler(DWORD handle);
// Splits a 256-byte text area into count strings inside out and points strings[i] at
// them; negative (as a signed value) on failure. Unbound: -1.
DWORD IpmbExtractStrings(DWORD count, const void* descriptor, const void* textArea, DWORD outSize,
                         char* out, char** strings);

#endif
