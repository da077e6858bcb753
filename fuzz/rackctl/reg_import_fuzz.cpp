// libFuzzer target: `rackctl reg import`'s parser over arbitrary files, and every file it
// accepts applied to a private store (a temporary instance root) and read back.
//
// A refused file names a line of the file. An accepted one holds only names the registry
// keeps (no NUL, key names of 1 to 255 characters without a backslash, value names of at
// most 16383), and applying it either succeeds or is refused by the store with nothing
// written. After a success every key of the file opens, enumerates exactly the values the
// file gave it (the last one of the same name winning, names compared without case), and
// each value reads back with its type and bytes. The store is emptied after every input.
// The input's size (-max_len) bounds the work of one run.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "fuzz_root.h"
#include "rack_platform.h"
#include "reg_file.h"

namespace {

using fuzzsupport::Check;

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

size_t LineCount(const std::string& text) {
  size_t lines = 1;
  for (char c : text) lines += c == '\n';
  return lines;
}

struct Stored {
  DWORD type;
  std::vector<BYTE> data;
};
// Per key (the path below the root, lower case): its spelling and its values by lower-case
// name.
struct Expected {
  std::string path;
  std::map<std::string, Stored> values;
};

void CheckNames(const rackctl::RegFileKey& key, bool top, size_t lines) {
  Check(key.line >= 1 && key.line <= lines);
  if (!top) {
    Check(!key.name.empty() && key.name.size() <= rackctl::kMaxKeyNameLength);
    Check(key.name.find('\0') == std::string::npos && key.name.find('\\') == std::string::npos);
  }
  for (const auto& v : key.values) {
    Check(v.line >= 1 && v.line <= lines);
    Check(v.name.size() <= rackctl::kMaxValueNameLength);
    Check(v.name.find('\0') == std::string::npos);
  }
  for (const auto& sub : key.subkeys) CheckNames(sub, false, lines);
}

void Collect(const rackctl::RegFileKey& key, const std::string& path,
             std::map<std::string, Expected>* out) {
  Expected& e = (*out)[Lower(path)];
  if (e.path.empty()) e.path = path;
  for (const auto& v : key.values) e.values[Lower(v.name)] = Stored{v.type, v.data};
  for (const auto& sub : key.subkeys)
    Collect(sub, path.empty() ? sub.name : path + "\\" + sub.name, out);
}

void CheckStored(const std::map<std::string, Expected>& expected) {
  std::vector<char> name(rackctl::kMaxValueNameLength + 1);
  for (const auto& [lc, e] : expected) {
    HKEY key = nullptr;
    Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, e.path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS);
    size_t count = 0;
    for (DWORD i = 0;; ++i) {
      DWORD size = static_cast<DWORD>(name.size());
      LSTATUS s = RegEnumValueA(key, i, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
      if (s == ERROR_NO_MORE_ITEMS) break;
      Check(s == ERROR_SUCCESS);
      ++count;
    }
    Check(count == e.values.size());
    for (const auto& [valueLc, want] : e.values) {
      DWORD type = 0, size = 0;
      Check(RegQueryValueExA(key, valueLc.c_str(), nullptr, &type, nullptr, &size) ==
            ERROR_SUCCESS);
      std::vector<BYTE> data(size + 1);
      Check(RegQueryValueExA(key, valueLc.c_str(), nullptr, &type, data.data(), &size) ==
            ERROR_SUCCESS);
      data.resize(size);
      Check(type == want.type && data == want.data);
    }
    Check(RegCloseKey(key) == ERROR_SUCCESS);
  }
}

// Deletes every value and subkey of key; below the root, SYSTEM (which stays) is emptied.
void Empty(HKEY key, bool root) {
  std::vector<char> name(rackctl::kMaxValueNameLength + 1);
  for (;;) {
    DWORD size = static_cast<DWORD>(name.size());
    LSTATUS s = RegEnumValueA(key, 0, name.data(), &size, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    Check(s == ERROR_SUCCESS);
    Check(RegDeleteValueA(key, std::string(name.data(), size).c_str()) == ERROR_SUCCESS);
  }
  for (DWORD index = 0;;) {
    char child[256];
    DWORD size = sizeof child;
    LSTATUS s = RegEnumKeyExA(key, index, child, &size, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    Check(s == ERROR_SUCCESS);
    std::string childName(child, size);
    HKEY sub = nullptr;
    Check(RegOpenKeyExA(key, childName.c_str(), 0, KEY_ALL_ACCESS, &sub) == ERROR_SUCCESS);
    Empty(sub, false);
    Check(RegCloseKey(sub) == ERROR_SUCCESS);
    if (root && childName == "SYSTEM")
      ++index;
    else
      Check(RegDeleteKeyA(key, childName.c_str()) == ERROR_SUCCESS);
  }
}

bool HasNoValues(HKEY key) {
  char name[8];
  DWORD size = sizeof name;
  return RegEnumValueA(key, 0, name, &size, nullptr, nullptr, nullptr, nullptr) ==
         ERROR_NO_MORE_ITEMS;
}

// The subkey names of key, as stored.
std::vector<std::string> Subkeys(HKEY key) {
  std::vector<std::string> names;
  for (DWORD i = 0;; ++i) {
    char child[256];
    DWORD size = sizeof child;
    LSTATUS s = RegEnumKeyExA(key, i, child, &size, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) return names;
    Check(s == ERROR_SUCCESS);
    names.emplace_back(child, size);
  }
}

// What a fresh store holds: HKEY_LOCAL_MACHINE\SYSTEM, empty.
bool IsFresh() {
  HKEY root = nullptr;
  Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &root) == ERROR_SUCCESS);
  bool fresh = HasNoValues(root) && Subkeys(root) == std::vector<std::string>{"SYSTEM"};
  HKEY system = nullptr;
  if (fresh) {
    Check(RegOpenKeyExA(root, "SYSTEM", 0, KEY_READ, &system) == ERROR_SUCCESS);
    fresh = HasNoValues(system) && Subkeys(system).empty();
    Check(RegCloseKey(system) == ERROR_SUCCESS);
  }
  Check(RegCloseKey(root) == ERROR_SUCCESS);
  return fresh;
}

void MakeFresh() {
  HKEY root = nullptr;  // one unit of work for the whole clean-up
  Check(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &root) == ERROR_SUCCESS);
  Empty(root, true);
  HKEY system = nullptr;
  Check(RegCreateKeyExA(root, "SYSTEM", 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                        nullptr, &system, nullptr) == ERROR_SUCCESS);
  Check(RegCloseKey(system) == ERROR_SUCCESS);
  Check(RegCloseKey(root) == ERROR_SUCCESS);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzsupport::UsePrivateRoot("reg-import-fuzz");
  Check(IsFresh());
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t lines = LineCount(text);
  rackctl::RegFile file;
  rackctl::RegFileError error;
  if (!rackctl::ParseRegFile(text, &file, &error)) {
    Check(error.kind != rackctl::RegFileError::Kind::Store && !error.message.empty());
    Check(error.line >= 1 && error.line <= lines);
    return 0;
  }
  CheckNames(file.top, true, lines);
  std::map<std::string, Expected> expected;
  std::string top;
  for (const auto& n : rackctl::SplitKeyPath(file.below)) top += (top.empty() ? "" : "\\") + n;
  Collect(file.top, top, &expected);

  LSTATUS s = rackctl::ApplyRegFile(file, &error);
  if (s == ERROR_SUCCESS) {
    CheckStored(expected);
    MakeFresh();
  } else {
    // The one refusal a checked file meets on an empty store: a stable key below a
    // volatile one.
    Check(s == ERROR_CHILD_MUST_BE_VOLATILE);
    Check(error.kind == rackctl::RegFileError::Kind::Store && error.status == s);
    Check(error.line >= 1 && error.line <= lines);
  }
  Check(IsFresh());
  return 0;
}
