// The binding of "orvipmb.dll": one module handle and ten entry points, all zero while
// the library is not bound. The binding is not locked: the first bind always happens on
// the worker thread before the library can call back, and once bound the entry points
// never change again (the library is freed only by a load that finds a name missing).
#include "buslink/bus_library.h"

#define BUS_LIBRARY_NAME "orvipmb.dll"

// Entry points in the order in which they are resolved: BUS_whoami, ...
enum BusEntry {
#define BUS_ENTRY_INDEX(name) BUS_##name,
  ORVIPMB_ENTRY_POINTS(BUS_ENTRY_INDEX)
#undef BUS_ENTRY_INDEX
      BUS_ENTRY_COUNT
};

// Each entry point's type is that of its declaration in orvipmb.h. extract_multi_strings
// is required, never called.
#define BUS_PROC(name) decltype(&::name)

struct BusLibrary {
  HMODULE module;
  FARPROC entries[BUS_ENTRY_COUNT];
};

static const char* const g_entryNames[BUS_ENTRY_COUNT] = {
#define BUS_ENTRY_NAME(name) #name,
    ORVIPMB_ENTRY_POINTS(BUS_ENTRY_NAME)
#undef BUS_ENTRY_NAME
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
  if (!EnsureEntry(BUS_whoami)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(whoami))Entry(BUS_whoami))(enclosureAddress, busAddress);
}

DWORD IpmbIsServerEnclosure(DWORD typeCode) {
  if (!EnsureEntry(BUS_is_server_enclosure)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(is_server_enclosure))Entry(BUS_is_server_enclosure))(typeCode);
}

DWORD IpmbGetDataEx(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, void* buffer,
                    DWORD passThrough) {
  if (!EnsureEntry(BUS_ipmb_get_data_ex)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(ipmb_get_data_ex))Entry(BUS_ipmb_get_data_ex))(command, busAddress, index,
                                                                   dataKind, buffer, passThrough);
}

DWORD IpmbSetData(DWORD command, DWORD busAddress, DWORD index, DWORD dataKind, const void* data) {
  if (!EnsureEntry(BUS_ipmb_set_data)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(ipmb_set_data))Entry(BUS_ipmb_set_data))(command, busAddress, index, dataKind,
                                                             data);
}

DWORD IpmbStartDispatchClient(BusStopCallback stopCallback) {
  if (!EnsureEntry(BUS_start_dispatch_client)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(start_dispatch_client))Entry(BUS_start_dispatch_client))(stopCallback);
}

DWORD IpmbStopDispatchClient(void) {
  if (!EnsureEntry(BUS_stop_dispatch_client)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(stop_dispatch_client))Entry(BUS_stop_dispatch_client))();
}

DWORD IpmbSetupAlertHandler(BusAlertCallback alertCallback) {
  if (!EnsureEntry(BUS_setup_alert_handler)) return IPMB_UNBOUND_HANDLE;
  return ((BUS_PROC(setup_alert_handler))Entry(BUS_setup_alert_handler))(alertCallback);
}

DWORD IpmbRemoveAlertHandler(DWORD handle) {
  if (!EnsureEntry(BUS_remove_alert_handler)) return IPMB_UNBOUND_STATUS;
  return ((BUS_PROC(remove_alert_handler))Entry(BUS_remove_alert_handler))(handle);
}

DWORD IpmbExtractStrings(DWORD count, const void* descriptor, const void* textArea, DWORD outSize,
                         char* out, char** strings) {
  if (!EnsureEntry(BUS_extract_strings)) return IPMB_UNBOUND_STATUS;
  return static_cast<DWORD>(((BUS_PROC(extract_strings))Entry(BUS_extract_strings))(
      count, descriptor, textArea, outSize, out, strings));
}
