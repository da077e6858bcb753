// The event record of event_record.h. OpenEventLogA is taken over too, for the source
// name of each handle; a line holds what rackctl events prints of a record but the time:
// {"source", "type", "category", "id", "strings", "data"} (data in lower-case hex).
#include "event_record.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

namespace rackhost {
namespace {

using OpenEventLogProc = HANDLE(WINAPI*)(LPCSTR, LPCSTR);
using ReportEventProc = BOOL(WINAPI*)(HANDLE, WORD, WORD, DWORD, PSID, WORD, DWORD, LPCSTR*,
                                      LPVOID);

std::mutex g_mutex;
FILE* g_file = nullptr;
std::map<HANDLE, std::string> g_sources;
OpenEventLogProc g_open = nullptr;
ReportEventProc g_report = nullptr;

std::string Hex(const BYTE* bytes, DWORD size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (DWORD i = 0; i < size; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

HANDLE WINAPI RecordedOpen(LPCSTR server, LPCSTR source) {
  HANDLE log = g_open(server, source);
  if (log != nullptr) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_sources[log] = source != nullptr ? source : "";
  }
  return log;
}

BOOL WINAPI RecordedReport(HANDLE log, WORD type, WORD category, DWORD id, PSID user,
                           WORD stringCount, DWORD dataSize, LPCSTR* strings, LPVOID data) {
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    nlohmann::json texts = nlohmann::json::array();
    for (WORD i = 0; strings != nullptr && i < stringCount; ++i)
      texts.push_back(strings[i] != nullptr ? strings[i] : "");
    auto source = g_sources.find(log);
    nlohmann::json line = {
        {"source", source != g_sources.end() ? source->second : ""},
        {"type", type},
        {"category", category},
        {"id", id},
        {"strings", texts},
        {"data", data != nullptr ? Hex(static_cast<const BYTE*>(data), dataSize) : ""}};
    std::string text = line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    std::fwrite(text.data(), 1, text.size(), g_file);
    std::fflush(g_file);
  }
  return g_report(log, type, category, id, user, stringCount, dataSize, strings, data);
}

// Replaces the import table entries of `name` in `module`; the number replaced.
int Redirect(HMODULE module, const char* name, void* replacement) {
  auto* base = reinterpret_cast<BYTE*>(module);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& directory =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (directory.VirtualAddress == 0) return 0;
  int replaced = 0;
  for (auto* import = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
       import->Name != 0; ++import) {
    if (import->OriginalFirstThunk == 0) continue;
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->OriginalFirstThunk);
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + import->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      auto* byName = reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
      DWORD old = 0;
      if (!VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), PAGE_READWRITE, &old))
        continue;
      slots->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&slots->u1.Function, sizeof(slots->u1.Function), old, &old);
      ++replaced;
    }
  }
  return replaced;
}

}  // namespace

bool RecordEventLog(const std::string& file, const std::vector<HMODULE>& modules,
                    std::string* error) {
  HMODULE advapi = GetModuleHandleA("advapi32.dll");
  if (advapi == nullptr) advapi = LoadLibraryA("advapi32.dll");
  if (advapi != nullptr) {
    g_open = reinterpret_cast<OpenEventLogProc>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "OpenEventLogA")));
    g_report = reinterpret_cast<ReportEventProc>(
        reinterpret_cast<void*>(GetProcAddress(advapi, "ReportEventA")));
  }
  if (g_open == nullptr || g_report == nullptr) {
    *error = "the event-log calls are not found in advapi32.dll";
    return false;
  }
  g_file = std::fopen(file.c_str(), "wb");
  if (g_file == nullptr) {
    *error = "cannot create the event record " + file;
    return false;
  }
  for (HMODULE module : modules) {
    int open = Redirect(module, "OpenEventLogA", reinterpret_cast<void*>(RecordedOpen));
    int report = Redirect(module, "ReportEventA", reinterpret_cast<void*>(RecordedReport));
    if (open == 0 || report == 0) {
      char name[MAX_PATH] = "";
      GetModuleFileNameA(module, name, sizeof name);
      *error = std::string("the module ") + name + " does not import the event-log calls";
      return false;
    }
  }
  return true;
}

}  // namespace rackhost
