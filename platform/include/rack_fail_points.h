// The fail points of the platform layer, one list: X(name, calls, detail).
//   name    the point's name in a fail-point entry (rack_platform_test.h)
//   calls   the platform calls that check it
//   detail  what the entry's PATTERN is matched against
// The calls name their point by FailPointId, and docs/architecture.md's table of the
// points is checked against this list by a test.
#ifndef RACK_FAIL_POINTS_H
#define RACK_FAIL_POINTS_H

// clang-format off
#define RACK_FAIL_POINTS(X) \
  X(OpenEventLog,           "OpenEventLogA",                "the event source name") \
  X(ReportEvent,            "ReportEventA",                 "the event source name") \
  X(CreateFile,             "CreateFileA",                  "the device name (`OrvHlth`, without `\\\\.\\`)") \
  X(DeviceIoControl,        "DeviceIoControl",              "the device name (`OrvHlth`, without `\\\\.\\`)") \
  X(CreateEvent,            "CreateEventA",                 "the event name (empty for an unnamed event)") \
  X(OpenEvent,              "OpenEventA",                   "the event name (empty for an unnamed event)") \
  X(SetEvent,               "SetEvent",                     "the event name (empty for an unnamed event)") \
  X(ResetEvent,             "ResetEvent",                   "the event name (empty for an unnamed event)") \
  X(CreateMutex,            "CreateMutexA",                 "the mutex name (empty)") \
  X(CreateThread,           "CreateThread",                 "empty") \
  X(WaitForSingleObject,    "WaitForSingleObject",          "the names of the objects waited on, joined by `,` (empty for unnamed ones): `*OrvRackDoSnmpSet4321` matches the worker's wait; checked after the handles are validated") \
  X(WaitForMultipleObjects, "WaitForMultipleObjects",       "the names of the objects waited on, joined by `,` (empty for unnamed ones): `*OrvRackDoSnmpSet4321` matches the worker's wait; checked after the handles are validated") \
  X(LoadLibrary,            "LoadLibraryA",                 "the file name as given (`orvipmb.dll`)") \
  X(GetProcAddress,         "GetProcAddress",               "the entry-point name") \
  X(RegOpenKey,             "RegOpenKeyA, RegOpenKeyExA",   "the key's path below its predefined key, as the caller spelled it (`SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure`)") \
  X(RegCreateKey,           "RegCreateKeyA, RegCreateKeyExA", "the key's path below its predefined key, as the caller spelled it (`SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure`)") \
  X(RegDeleteKey,           "RegDeleteKeyA",                "the key's path below its predefined key, as the caller spelled it (`SYSTEM\\OrvaneServer\\Rack\\CommonEnclosure`)") \
  X(RegQueryValue,          "RegQueryValueExA",             "the key's path, `\\`, the value name (`SYSTEM\\OrvaneServer\\Rack\\MibStats`; the default value ends in `\\`)") \
  X(RegSetValue,            "RegSetValueExA",               "the key's path, `\\`, the value name (`SYSTEM\\OrvaneServer\\Rack\\MibStats`; the default value ends in `\\`)") \
  X(RegDeleteValue,         "RegDeleteValueA",              "the key's path, `\\`, the value name (`SYSTEM\\OrvaneServer\\Rack\\MibStats`; the default value ends in `\\`)") \
  X(RegEnumKey,             "RegEnumKeyExA",                "the path of the key enumerated") \
  X(RegEnumValue,           "RegEnumValueA",                "the path of the key enumerated") \
  X(StoreCommit,            "the registry call that commits a change", "empty: the commit of a registry transaction that holds changes, which is rolled back instead") \
  X(SectionLock,            "the mapping of a shared section", "the shared section's name (`rckData`): its lock file") \
  X(MapSection,             "the mapping of a shared section", "the shared section's name (`rckData`): its shared-memory object")
// clang-format on

// FailPointId::kCreateFile, ...: a point by its position in the list. Names are pasted, not
// expanded, so that a system header's macro of the same name does not change them.
enum class FailPointId {
#define RACK_FAIL_POINT_ID(name, calls, detail) k##name,
  RACK_FAIL_POINTS(RACK_FAIL_POINT_ID)
#undef RACK_FAIL_POINT_ID
};

struct FailPointInfo {
  const char* name;
  const char* calls;
  const char* detail;
};

inline constexpr FailPointInfo kFailPoints[] = {
#define RACK_FAIL_POINT_INFO(name, calls, detail) {#name, calls, detail},
    RACK_FAIL_POINTS(RACK_FAIL_POINT_INFO)
#undef RACK_FAIL_POINT_INFO
};

constexpr const char* FailPointName(FailPointId point) {
  return kFailPoints[static_cast<int>(point)].name;
}

#endif
