// Helpers shared by the registry tests: small RAII wrappers over the Reg*A calls, and
// the child mode that lets a test re-run its own binary as a second process.
#ifndef RACK_TESTS_STORE_UTIL_H
#define RACK_TESTS_STORE_UTIL_H

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "rack_platform.h"
#include "rack_platform_test.h"
#include "test_support.h"

namespace storetest {

// Closes the key when it goes out of scope.
struct Key {
  HKEY h = nullptr;
  Key() = default;
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  ~Key() {
    if (h != nullptr) RegCloseKey(h);
  }
  HKEY* out() { return &h; }
  LSTATUS close() {
    LSTATUS s = RegCloseKey(h);
    h = nullptr;
    return s;
  }
};

inline LSTATUS CreateKey(HKEY parent, const char* path, bool isVolatile, HKEY* result,
                         DWORD* disposition = nullptr) {
  return RegCreateKeyExA(parent, path, 0, nullptr,
                         isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                         nullptr, result, disposition);
}

inline LSTATUS SetBinary(HKEY key, const char* name, const std::vector<BYTE>& data) {
  return RegSetValueExA(key, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
}

// The value's bytes; status in *status.
inline std::vector<BYTE> Query(HKEY key, const char* name, LSTATUS* status, DWORD* type = nullptr) {
  DWORD size = 0;
  *status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
  if (*status != ERROR_SUCCESS) return {};
  std::vector<BYTE> data(size);
  *status = RegQueryValueExA(key, name, nullptr, type, data.data(), &size);
  data.resize(size);
  return data;
}

// Names of the values of key, in enumeration order.
inline std::vector<std::string> ValueNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    LSTATUS s = RegEnumValueA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (s != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

inline std::vector<std::string> SubkeyNames(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char name[256];
    DWORD size = sizeof name;
    LSTATUS s = RegEnumKeyExA(key, i, name, &size, nullptr, nullptr, nullptr, nullptr);
    if (s != ERROR_SUCCESS) break;
    names.emplace_back(name, size);
  }
  return names;
}

// One table writer's publication, step for step as the agent makes it: open "SYSTEM",
// empty the area when fewer values are due than last time (delete and create again),
// open the area, write each value, close both. *lastWritten carries the count between
// publications. Value j holds `generation` in its first four bytes and fills the rest
// with its index; sizes cycle through the record sizes of the agent's tables.
inline const DWORD kRecordSizes[] = {591, 152, 252, 369, 256, 320, 248, 284, 412, 316};

inline std::vector<BYTE> PublishedBytes(uint32_t generation, DWORD index) {
  std::vector<BYTE> data(kRecordSizes[index % 10], static_cast<BYTE>(index));
  std::memcpy(data.data(), &generation, sizeof generation);
  return data;
}

inline LSTATUS Publish(const char* path, const char* word, uint32_t generation, DWORD count,
                       DWORD* lastWritten) {
  HKEY system = nullptr;
  LSTATUS s = RegOpenKeyA(HKEY_LOCAL_MACHINE, "SYSTEM", &system);
  if (s != ERROR_SUCCESS) return s;
  if (*lastWritten > count && RegDeleteKeyA(system, path) == ERROR_SUCCESS) {
    HKEY created = nullptr;
    if (RegCreateKeyExA(system, path, 0, nullptr, REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr,
                        &created, nullptr) == ERROR_SUCCESS)
      RegCloseKey(created);
  }
  HKEY area = nullptr;
  s = RegOpenKeyA(system, path, &area);
  if (s != ERROR_SUCCESS) {
    RegCloseKey(system);
    return s;
  }
  *lastWritten = 0;
  for (DWORD i = 0; i < count; ++i) {
    char name[128];
    std::snprintf(name, sizeof name, "%s%03X", word, *lastWritten);
    ++*lastWritten;
    std::vector<BYTE> data = PublishedBytes(generation, i);
    RegSetValueExA(area, name, 0, REG_BINARY, data.data(), static_cast<DWORD>(data.size()));
  }
  LSTATUS closeArea = RegCloseKey(area);
  LSTATUS closeSystem = RegCloseKey(system);
  return closeArea != ERROR_SUCCESS ? closeArea : closeSystem;
}

// Child mode: a test body named DISABLED_Child... runs only when the parent re-runs the
// binary with the role in STORE_CHILD_ROLE.
inline const char* ChildRole() {
  return std::getenv("STORE_CHILD_ROLE");
}

// Runs this binary's test `test` (Suite.DISABLED_Name) as a child in the same instance
// root, with extra environment entries.
inline int RunChild(const std::string& test, const std::string& role,
                    std::vector<std::string> env = {}, int timeoutMs = 120000,
                    std::string* output = nullptr) {
  env.push_back("STORE_CHILD_ROLE=" + role);
  env.push_back(std::string("RACKAGENT_ROOT=") + std::getenv("RACKAGENT_ROOT"));
  return racktest::RunProcess(
      {racktest::SelfPath(), "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, env,
      timeoutMs, output);
}

}  // namespace storetest

#endif
