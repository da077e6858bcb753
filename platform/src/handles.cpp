// The handle table: every kernel object of the process (events, mutexes, threads,
// devices, event logs) is reached through a HANDLE that maps to a reference-counted
// Object and the access granted when the handle was made. Handle values are multiples of
// 4 from a counter that never repeats, so a handle used after CloseHandle fails with
// ERROR_INVALID_HANDLE instead of reaching whatever object came next. A wait holds its
// own references, so closing a handle while another thread waits on it is safe.
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "kernel.h"

namespace rackplat {
namespace {

struct Entry {
  std::shared_ptr<Object> object;
  DWORD access;
};

std::shared_mutex g_tableMutex;
std::unordered_map<uintptr_t, Entry> g_table;
uintptr_t g_nextHandle = 4;

thread_local DWORD t_lastError = 0;

}  // namespace

HANDLE InsertHandle(std::shared_ptr<Object> object, DWORD access) {
  if (!object) return nullptr;
  std::unique_lock<std::shared_mutex> lock(g_tableMutex);
  uintptr_t value = g_nextHandle;
  g_nextHandle += 4;
  g_table.emplace(value, Entry{std::move(object), access});
  return reinterpret_cast<HANDLE>(value);
}

std::shared_ptr<Object> LookupHandle(HANDLE handle, DWORD* access) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  std::shared_lock<std::shared_mutex> lock(g_tableMutex);
  auto it = g_table.find(value);
  if (it == g_table.end()) return nullptr;
  if (access) *access = it->second.access;
  return it->second.object;
}

bool RemoveHandle(HANDLE handle) {
  uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  std::shared_ptr<Object> dying;
  {
    std::unique_lock<std::shared_mutex> lock(g_tableMutex);
    auto it = g_table.find(value);
    if (it == g_table.end()) return false;
    dying = std::move(it->second.object);
    g_table.erase(it);
  }
  // The object's destructor (closing descriptors, releasing a name) runs outside the
  // table lock.
  return true;
}

}  // namespace rackplat

extern "C" {

DWORD WINAPI GetLastError(void) { return rackplat::t_lastError; }

void WINAPI SetLastError(DWORD code) { rackplat::t_lastError = code; }

BOOL WINAPI CloseHandle(HANDLE object) {
  if (!rackplat::RemoveHandle(object)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
