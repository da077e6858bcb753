// The binding of "orvipmb.dll": one module handle and ten entry points, all zero while
// the library is not bound. The binding is not locked: the first bind always happens on
// the worker thread before the library can call back, and once bound the entry points
// never change again (the library is freed only by a load that finds a name missing).
#include "buslink/bus_library.h"

#define BUS_LIBRARY_NAME "orvipmb.dll"
#define BUS_ENTRY_COUNT 10

// Entry points in the order in which they are resolved.
#define BUS_WHOAMI 0
#define BUS_IS_SERVER_ENCLOSURE 1
#define BUS_GET_DATA_EX 2
#define BUS_SET_DATA 3
#define BUS_START_DISPATCH_CLIENT 4
#define BUS_STOP_DISPATCH_CLIENT 5
#define BUS_SETUP_ALERT_HANDLER 6
#define BUS_REMOVE_ALERT_HANDLER 7
#define BUS_EXTRACT_STRINGS 8
#define BUS_EXTRACT_MULTI_STRINGS 9  // required, never called

typedef DWORD (*WhoAmIProc)(WORD*, BYTE*);
typedef DWORD (*IsServerEnclosureProc)(DWORD);
typedef DWORD (*GetDataExProc)(DWORD, DWORD, DWORD, DWORD, void*, DWORD);
typedef DWORD (*SetDataProc)(DWORD, DWORD, DWORD, DWORD, const void*);
typedef DWORD (*StartDispatchClientProc)(BusStopCallback);
typedef DWORD (*StopDispatchClientProc)(void);
typedef DWORD (*SetupAlertHandlerProc)(BusAlertCallback);
typedef DWORD (*RemoveAlertHandlerProc)(DWORD);
// extract_strings answers with a signed count (negative: failed); the wrapper hands the
// same 32 bits back.
typedef LONG (*ExtractStringsProc)(DWORD, const void*, const void*, DWORD, char*, char**);

struct BusLibrary {
  HMODULE module;
  FARPROC entries[BUS_ENTRY_COUNT];
};

static const char* const g_entryNames[BUS_ENTRY_COUNT] = {
    "whoami",
    "is_server_enclosure",
    "ipmb_get_data_ex",
    "ipmb_set_data",
    "start_dispatch_client",
    "stop_dispatch_client",
    "setup_alert_handler",
    "remove_alert_handler",
    "extract_strings",
    "extract_multi_strings",
};

static BusLibrary g_busLibrary;

typedef void (*AnyProc)(void);

// An entry point as void(*)(void), which converts to the entry point's own type without a
// cast-function-type warning.
static AnyProc Entry(int entry) {
  return (AnyProc)g_busLibrary.entries[entry];
}

// The wrappers' first two steps: bind when this entry point is zero; true when it is
// bound afterwards.
static bool EnsureEntry(int entry) {
  if (g_busLibrary.entries[entry] == nullptr) LoadBusLibrary();
  return g_busLibrary.entries[entry] != nullptr;
}

DWORD LoadBusLibrary(void) {
  if (IsBusLibraryBound()) return 0;
  // A module held without all entry points is what a failed load leaves; never load on
  // top of it, so the module's reference count stays one.
  UnloadBusLibrary();

  HMODULE module = LoadLibraryA(BUS_LIBRARY_NAME);
  if (module == nullptr) {
    DWORD error = GetLastError();
    return error != 0 ? error : (DWORD)ERROR_MOD_NOT_FOUND;
  }
  g_busLibrary.module = module;

  DWORD missing = 0;
  for (int i = 0; i < BUS_ENTRY_COUNT; ++i) {
    g_busLibrary.entries[i] = GetProcAddress(module, g_entryNames[i]);
    if (g_busLibrary.entries[i] == nullptr && missing == 0) {
      missing = GetLastError();
      if (missing == 0) missing = ERROR_PROC_NOT_FOUND;
    }
  }
  if (missing != 0) {
    UnloadBusLibrary();
    return missing;
  }
  return 0;
}

DWORD UnloadBusLibrary(void) {
  if (g_busLibrary.module == nullptr) return 0;
  FreeLibrary(g_busLibrary.module);
  g_busLibrary.module = nullptr;
  for (int i = 0; i < BUS_ENTRY_COUNT; ++i) g_busLibrary.entries[i] = nullptr;
  return 0;
}

DWORD IsBusLibraryBound(void) {
  if (g_busLibrary.module == nullptr) return 0;
  for (int i = 0; i < BUS_ENTRY_COUNT; ++i) {
    if (g_busLibrary.entries[i] == nullptr) return 0;
  }
  return 1;
}

DWORD IpmbWhoAmI(WORD* enclosureAddress, BYTE* busAddress) {
  if (!EnsureEntry(BUS_WHOAMI)) return IPMB_UNBOUND_STATUS;
  return ((WhoAmIProc)Entry(BUS_WHOAMI))(enclosureAddress, busAddress);
}

DWORD IpmbIsServerEnclosure(DWORD typeCode) {
  if (!EnsureEntry(BUS_IS_SERVER_ENCLOSURE)) return IPMB_UNBOUND_STATUS;
  return ((IsServerEnclosureProc)Entry(BUS_IS_SERVER_ENCLOSURE))(typeCode);
}

DWORD IpmbGetDataEx(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, void* buffer,
                    DWORD passThrough) {
  if (!EnsureEntry(BUS_GET_DATA_EX)) return IPMB_UNBOUND_STATUS;
  return ((GetDataExProc)Entry(BUS_GET_DATA_EX))(command, busAddress, index, dataKind, buffer,
                                                 passThrough);
}

DWORD IpmbSetData(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, const void* data) {
  if (!EnsureEntry(BUS_SET_DATA)) return IPMB_UNBOUND_STATUS;
  return ((SetDataProc)Entry(BUS_SET_DATA))(command, busAddress, index, dataKind, data);
}

DWORD IpmbStartDispatchClient(BusStopCallback stopCallback) {
  if (!EnsureEntry(BUS_START_DISPATCH_CLIENT)) return IPMB_UNBOUND_STATUS;
  return ((StartDispatchClientProc)Entry(BUS_START_DISPATCH_CLIENT))(stopCallback);
}

DWORD IpmbStopDispatchClient(void) {
  if (!EnsureEntry(BUS_STOP_DISPATCH_CLIENT)) return IPMB_UNBOUND_STATUS;
  return ((StopDispatchClientProc)Entry(BUS_STOP_DISPATCH_CLIENT))();
}

DWORD IpmbSetupAlertHandler(BusAlertCallback alertCallback) {
  if (!EnsureEntry(BUS_SETUP_ALERT_HANDLER)) return IPMB_UNBOUND_HANDLE;
  return ((SetupAlertHandlerProc)Entry(BUS_SETUP_ALERT_HANDLER))(alertCallback);
}

DWORD IpmbRemoveAlertHandler(DWORD handle) {
  if (!EnsureEntry(BUS_REMOVE_ALERT_HANDLER)) return IPMB_UNBOUND_STATUS;
  return ((RemoveAlertHandlerProc)Entry(BUS_REMOVE_ALERT_HANDLER))(handle);
}

DWORD IpmbExtractStrings(DWORD count, const void* descriptor, const void* textArea, DWORD outSize,
                         char* out, char** strings) {
  if (!EnsureEntry(BUS_EXTRACT_STRINGS)) return IPMB_UNBOUND_STATUS;
  return static_cast<DWORD>(((ExtractStringsProc)Entry(BUS_EXTRACT_STRINGS))(
      count, descriptor, textArea, outSize, out, strings));
}
