// Libraries loaded by name. "NAME.dll" (the suffix in any case, or no suffix) is the
// shared object "libNAME.so" (the name as given, then in lower case, since Windows file
// names ignore case). It is searched in the directories of RACKAGENT_LIBRARY_PATH when
// that is set, else in the directory of the module that calls LoadLibraryA, found from
// the call's return address, so that a library finds its peers beside itself whoever
// loaded it. Only a plain name is accepted: a path separator or ".." fails with
// ERROR_MOD_NOT_FOUND, so a name can never pick a file outside those directories.
//
// An HMODULE is the dlopen handle; the layer keeps the handles it gave out with their
// counts, so FreeLibrary and GetProcAddress refuse a value that is not a loaded module.
#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "kernel.h"

namespace rackplat {
namespace {

std::mutex g_modulesMutex;
std::unordered_map<void*, unsigned> g_modules;  // dlopen handle -> LoadLibraryA count

bool EndsWithNoCase(const std::string& s, const char* suffix) {
  size_t n = std::char_traits<char>::length(suffix);
  if (s.size() < n) return false;
  for (size_t i = 0; i < n; ++i) {
    char c = s[s.size() - n + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string CallerDirectory(void* address) {
  Dl_info info;
  struct link_map* map = nullptr;
  if (address == nullptr ||
      dladdr1(address, &info, reinterpret_cast<void**>(&map), RTLD_DL_LINKMAP) == 0 ||
      map == nullptr)
    return {};
  std::string path = map->l_name ? map->l_name : "";
  if (path.empty()) {
    // The main program has no name in its link map.
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return {};
    path.assign(buf, static_cast<size_t>(n));
  }
  return DirectoryOf(path);
}

std::vector<std::string> SearchDirectories(void* caller) {
  std::vector<std::string> dirs;
  const char* env = std::getenv("RACKAGENT_LIBRARY_PATH");
  if (env != nullptr && *env != 0) {
    std::string list = env;
    size_t pos = 0;
    while (pos <= list.size()) {
      size_t colon = list.find(':', pos);
      std::string dir =
          list.substr(pos, colon == std::string::npos ? std::string::npos : colon - pos);
      if (!dir.empty()) dirs.push_back(dir);
      if (colon == std::string::npos) break;
      pos = colon + 1;
    }
    return dirs;
  }
  std::string own = CallerDirectory(caller);
  if (!own.empty()) dirs.push_back(own);
  return dirs;
}

}  // namespace
}  // namespace rackplat

using namespace rackplat;

extern "C" {

__attribute__((noinline)) HMODULE WINAPI LoadLibraryA(LPCSTR fileName) {
  void* caller = __builtin_return_address(0);
  if (fileName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::string name = fileName;
  DWORD status = 0;
  if (FailPointHit(FailPointId::kLoadLibrary, name, &status)) {
    SetLastError(status);
    return nullptr;
  }
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  if (EndsWithNoCase(name, ".dll")) name.resize(name.size() - 4);
  if (name.empty()) {
    SetLastError(ERROR_MOD_NOT_FOUND);
    return nullptr;
  }
  std::vector<std::string> candidates{name};
  std::string lower = name;
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower != name) candidates.push_back(lower);

  for (const std::string& dir : SearchDirectories(caller)) {
    for (const std::string& base : candidates) {
      std::string path = dir + "/lib" + base + ".so";
      if (::access(path.c_str(), F_OK) != 0) continue;
      // The first file found is the library; one that does not load is not replaced
      // by a namesake further down the path.
      void* module = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
      }
      std::lock_guard<std::mutex> lock(g_modulesMutex);
      ++g_modules[module];
      return reinterpret_cast<HMODULE>(module);
    }
  }
  SetLastError(ERROR_MOD_NOT_FOUND);
  return nullptr;
}

FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR procName) {
  if (procName == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(g_modulesMutex);
  if (g_modules.find(module) == g_modules.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // An ordinal (a value below 0x10000 in place of a name) has no meaning here.
  if (reinterpret_cast<uintptr_t>(procName) < 0x10000) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  DWORD status = 0;
  if (FailPointHit(FailPointId::kGetProcAddress, procName, &status)) {
    SetLastError(status);
    return nullptr;
  }
  void* symbol = ::dlsym(module, procName);
  if (symbol == nullptr) {
    SetLastError(ERROR_PROC_NOT_FOUND);
    return nullptr;
  }
  return reinterpret_cast<FARPROC>(symbol);
}

BOOL WINAPI FreeLibrary(HMODULE module) {
  {
    std::lock_guard<std::mutex> lock(g_modulesMutex);
    auto it = g_modules.find(module);
    if (it == g_modules.end()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    if (--it->second == 0) g_modules.erase(it);
  }
  // Outside the lock: the library's destructors may call back into the layer.
  ::dlclose(module);
  return TRUE;
}

}  // extern "C"
