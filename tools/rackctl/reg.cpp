// rackctl reg: the registry as JSON. `reg export --json [PATH]` prints the key PATH below
// HKEY_LOCAL_MACHINE (default: all of it) with its values and subkeys; `reg import FILE`
// writes the same form back. Both go through the public registry calls, so they work on
// any store, and each runs as one unit of work (its outermost key stays open throughout),
// so an export is one consistent picture and an import lands as a whole.
//
// One key:  {"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\...", "volatile": false,
//            "values": [{"name": "...", "type": 3, "data": "0a1b..."}], "subkeys": [...]}
// Values are listed in the store's order (creation order), subkeys sorted by name.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rackctl.h"

namespace {

using Json = nlohmann::ordered_json;

const char kRootName[] = "HKEY_LOCAL_MACHINE";

std::string StatusText(LSTATUS status) {
  return "status " + std::to_string(status);
}

bool EqualNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Strips an optional "HKEY_LOCAL_MACHINE" prefix; false when the text names another root.
bool BelowRoot(const std::string& text, std::string* below) {
  std::string root = kRootName;
  if (EqualNoCase(text.substr(0, root.size()), root)) {
    if (text.size() == root.size()) {
      below->clear();
      return true;
    }
    if (text[root.size()] != '\\') {
      *below = text;
      return true;
    }
    *below = text.substr(root.size() + 1);
    return true;
  }
  if (text.rfind("HKEY_", 0) == 0 || text.rfind("hkey_", 0) == 0) return false;
  *below = text;
  return true;
}

std::vector<std::string> Split(const std::string& path) {
  std::vector<std::string> names;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('\\', pos);
    if (slash == std::string::npos) slash = path.size();
    if (slash > pos) names.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return names;
}

std::string Hex(const std::vector<BYTE>& data) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (BYTE b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool Unhex(const std::string& text, std::vector<BYTE>* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<BYTE>(hi * 16 + lo));
  }
  return true;
}

// ---- export -------------------------------------------------------------------------

// What an export could not read. The rest of the tree is exported all the same.
using Problems = std::vector<std::string>;

// The longest value name the registry keeps.
constexpr size_t kMaxValueNameLength = 16383;

LSTATUS ReadValue(HKEY key, const std::string& name, DWORD* type, std::vector<BYTE>* data) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    DWORD size = 0;
    LSTATUS s = RegQueryValueExA(key, name.c_str(), nullptr, type, nullptr, &size);
    if (s != ERROR_SUCCESS) return s;
    data->assign(size, 0);
    s = RegQueryValueExA(key, name.c_str(), nullptr, type, data->empty() ? nullptr : data->data(),
                         &size);
    if (s == ERROR_MORE_DATA) continue;  // rewritten in between: ask again
    if (s == ERROR_SUCCESS) data->resize(size);
    return s;
  }
  return ERROR_MORE_DATA;
}

// JSON holds text: a name that is not UTF-8 cannot be exported as it is stored.
bool IsUtf8(const std::string& name) {
  return rackctl::JsonSafeText(name) == name;
}

// Exports key into *out. A value or subkey that cannot be read is left out and named in
// *problems; one bad entry never costs the rest of the tree.
void ExportKey(HKEY key, const std::string& path, Json* out, Problems* problems) {
  bool isVolatile = false;
  LSTATUS s = rackplat::RegKeyIsVolatile(key, &isVolatile);
  if (s != ERROR_SUCCESS) problems->push_back(path + ": " + StatusText(s));
  Json values = Json::array();
  std::vector<char> name(kMaxValueNameLength + 1);
  for (DWORD i = 0;; ++i) {
    DWORD nameSize = static_cast<DWORD>(name.size());
    s = RegEnumValueA(key, i, name.data(), &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s == ERROR_MORE_DATA) {
      problems->push_back(path + ": value " + std::to_string(i) +
                          " left out: its name is longer than 16383 characters");
      continue;
    }
    if (s != ERROR_SUCCESS) {
      problems->push_back(path + ": values from " + std::to_string(i) +
                          " on left out: " + StatusText(s));
      break;
    }
    std::string valueName(name.data(), nameSize);
    if (!IsUtf8(valueName)) {
      problems->push_back(path + ": value \"" + rackctl::PrintableText(valueName) +
                          "\" left out: its name is not UTF-8");
      continue;
    }
    DWORD type = 0;
    std::vector<BYTE> data;
    s = ReadValue(key, valueName, &type, &data);
    if (s != ERROR_SUCCESS) {
      problems->push_back(path + ": value \"" + valueName + "\" left out: " + StatusText(s));
      continue;
    }
    values.push_back(Json{{"name", valueName}, {"type", type}, {"data", Hex(data)}});
  }
  Json subkeys = Json::array();
  for (DWORD i = 0;; ++i) {
    char child[256];
    DWORD nameSize = sizeof child;
    s = RegEnumKeyExA(key, i, child, &nameSize, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) break;
    if (s != ERROR_SUCCESS) {
      problems->push_back(path + ": subkeys from " + std::to_string(i) +
                          " on left out: " + StatusText(s));
      break;
    }
    std::string childPath = path + "\\" + std::string(child, nameSize);
    if (!IsUtf8(childPath)) {
      problems->push_back(rackctl::PrintableText(childPath) + " left out: its name is not UTF-8");
      continue;
    }
    HKEY handle = nullptr;
    s = RegOpenKeyExA(key, child, 0, KEY_READ, &handle);
    if (s != ERROR_SUCCESS) {
      problems->push_back(childPath + " left out: " + StatusText(s));
      continue;
    }
    Json sub;
    ExportKey(handle, childPath, &sub, problems);
    RegCloseKey(handle);
    subkeys.push_back(std::move(sub));
  }
  *out = Json{{"path", path}, {"volatile", isVolatile}, {"values", values}, {"subkeys", subkeys}};
}

// The stored spelling of name among key's subkeys (names compare without case).
LSTATUS StoredName(HKEY key, const std::string& name, std::string* stored) {
  for (DWORD i = 0;; ++i) {
    char buf[256];
    DWORD size = sizeof buf;
    LSTATUS s = RegEnumKeyExA(key, i, buf, &size, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_NO_MORE_ITEMS) return ERROR_FILE_NOT_FOUND;
    if (s != ERROR_SUCCESS) return s;
    if (EqualNoCase(std::string(buf, size), name)) {
      *stored = std::string(buf, size);
      return ERROR_SUCCESS;
    }
  }
}

int Export(const std::vector<std::string>& args) {
  bool json = false;
  std::string pathArg;
  bool havePath = false;
  for (const auto& a : args) {
    if (a == "--json") {
      json = true;
    } else if (!a.empty() && a[0] == '-') {
      return rackctl::UsageError("reg export: unknown option " + a);
    } else if (havePath) {
      return rackctl::UsageError("reg export: one PATH only");
    } else {
      pathArg = a;
      havePath = true;
    }
  }
  if (!json) return rackctl::UsageError("reg export: --json is the only output form; give --json");
  std::string below;
  if (!BelowRoot(pathArg, &below))
    return rackctl::UsageError("reg export: PATH lies below " + std::string(kRootName) + ": " +
                               pathArg);

  if (int missing = rackctl::OpenStoreForReading(); missing != 0) return missing;
  // The outermost handle holds the unit of work open for the whole walk.
  HKEY root = nullptr;
  LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &root);
  if (s != ERROR_SUCCESS)
    return rackctl::Fail("reg export: cannot open the registry: " + StatusText(s));
  HKEY key = root;
  std::string path = kRootName;
  for (const auto& name : Split(below)) {
    std::string stored;
    s = StoredName(key, name, &stored);
    HKEY child = nullptr;
    if (s == ERROR_SUCCESS) s = RegOpenKeyExA(key, stored.c_str(), 0, KEY_READ, &child);
    if (key != root) RegCloseKey(key);
    if (s != ERROR_SUCCESS) {
      RegCloseKey(root);
      if (s == ERROR_FILE_NOT_FOUND)
        return rackctl::Fail("reg export: no key " + path + "\\" + name);
      return rackctl::Fail("reg export: cannot open " + path + "\\" + name + ": " + StatusText(s));
    }
    key = child;
    path += "\\" + stored;
  }
  Json out;
  Problems problems;
  ExportKey(key, path, &out, &problems);
  if (key != root) RegCloseKey(key);
  RegCloseKey(root);
  // Stored names are checked above; a PATH spelled in bytes that are not UTF-8 must not
  // abort the export either.
  std::string text = out.dump(2, ' ', false, Json::error_handler_t::replace);
  std::printf("%s\n", text.c_str());
  if (std::fflush(stdout) != 0) return rackctl::Fail("reg export: cannot write the output");
  for (const auto& p : problems) std::fprintf(stderr, "rackctl: reg export: %s\n", p.c_str());
  return problems.empty() ? 0 : 1;
}

// ---- import -------------------------------------------------------------------------

struct ImportValue {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
};

struct ImportKey {
  std::string name;  // the last name of the path ("" for the top key)
  bool isVolatile = false;
  std::vector<ImportValue> values;
  std::vector<ImportKey> subkeys;
};

// Checks one key object of the file; parentPath is empty for the top key, whose path
// may name any key below HKEY_LOCAL_MACHINE.
bool ParseKey(const Json& j, const std::string& parentPath, std::string* topBelow, ImportKey* out,
              std::string* error) {
  if (!j.is_object() || !j.contains("path") || !j["path"].is_string()) {
    *error = "a key without a \"path\" string" +
             (parentPath.empty() ? std::string() : " below " + parentPath);
    return false;
  }
  std::string path = j["path"].get<std::string>();
  if (parentPath.empty()) {
    if (!BelowRoot(path, topBelow) ||
        !EqualNoCase(path.substr(0, sizeof kRootName - 1), kRootName)) {
      *error = "the top key's path does not start with " + std::string(kRootName) + ": " + path;
      return false;
    }
    for (const auto& n : Split(*topBelow))
      if (n.size() > 255) {
        *error = "a key name longer than 255 characters in " + path;
        return false;
      }
    if (path.find('\0') != std::string::npos) {
      *error = "a key path with a NUL character: " + rackctl::PrintableText(path);
      return false;
    }
  } else {
    std::string prefix = parentPath + "\\";
    std::string name = path.substr(std::min(prefix.size(), path.size()));
    if (path.find('\0') != std::string::npos) {
      *error = "a key path with a NUL character: " + rackctl::PrintableText(path);
      return false;
    }
    if (!EqualNoCase(path.substr(0, prefix.size()), prefix) || name.empty() ||
        name.find('\\') != std::string::npos || name.size() > 255) {
      *error = "subkey " + path + " is not one level below " + parentPath;
      return false;
    }
    out->name = name;
  }
  if (j.contains("volatile")) {
    if (!j["volatile"].is_boolean()) {
      *error = path + ": \"volatile\" is not true or false";
      return false;
    }
    out->isVolatile = j["volatile"].get<bool>();
  }
  if (j.contains("values")) {
    if (!j["values"].is_array()) {
      *error = path + ": \"values\" is not a list";
      return false;
    }
    for (const auto& v : j["values"]) {
      ImportValue value;
      if (!v.is_object() || !v.contains("name") || !v["name"].is_string() || !v.contains("type") ||
          !v["type"].is_number_unsigned() || v["type"].get<uint64_t>() > 0xFFFFFFFFull ||
          !v.contains("data") || !v["data"].is_string() ||
          !Unhex(v["data"].get<std::string>(), &value.data)) {
        *error = path + ": a value needs \"name\" (text), \"type\" (a number) and \"data\" (hex)";
        return false;
      }
      value.name = v["name"].get<std::string>();
      // The calls take names as C strings: a NUL would cut the name and write another value.
      if (value.name.find('\0') != std::string::npos) {
        *error =
            path + ": a value name with a NUL character: " + rackctl::PrintableText(value.name);
        return false;
      }
      if (value.name.size() > kMaxValueNameLength) {
        *error = path + ": a value name longer than 16383 characters";
        return false;
      }
      value.type = static_cast<DWORD>(v["type"].get<uint64_t>());
      out->values.push_back(std::move(value));
    }
  }
  if (j.contains("subkeys")) {
    if (!j["subkeys"].is_array()) {
      *error = path + ": \"subkeys\" is not a list";
      return false;
    }
    for (const auto& s : j["subkeys"]) {
      ImportKey sub;
      std::string ignored;
      if (!ParseKey(s, path, &ignored, &sub, error)) return false;
      out->subkeys.push_back(std::move(sub));
    }
  }
  return true;
}

LSTATUS WriteKey(HKEY key, const ImportKey& k, const std::string& path, std::string* where) {
  for (const auto& v : k.values) {
    LSTATUS s =
        RegSetValueExA(key, v.name.c_str(), 0, v.type, v.data.empty() ? nullptr : v.data.data(),
                       static_cast<DWORD>(v.data.size()));
    if (s != ERROR_SUCCESS) {
      *where = path + " value " + v.name;
      return s;
    }
  }
  for (const auto& sub : k.subkeys) {
    HKEY child = nullptr;
    std::string childPath = path + "\\" + sub.name;
    LSTATUS s = RegCreateKeyExA(key, sub.name.c_str(), 0, nullptr,
                                sub.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                                KEY_ALL_ACCESS, nullptr, &child, nullptr);
    if (s != ERROR_SUCCESS) {
      *where = childPath;
      return s;
    }
    s = WriteKey(child, sub, childPath, where);
    LSTATUS closed = RegCloseKey(child);
    if (s != ERROR_SUCCESS) return s;
    if (closed != ERROR_SUCCESS) {
      *where = childPath;
      return closed;
    }
  }
  return ERROR_SUCCESS;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 1)
    return rackctl::UsageError("reg import: give one FILE (- for standard input)");
  std::string text;
  if (args[0] == "-") {
    std::ostringstream buf;
    buf << std::cin.rdbuf();
    text = buf.str();
  } else {
    std::ifstream in(args[0], std::ios::binary);
    if (!in) return rackctl::Fail("reg import: cannot read " + args[0]);
    std::ostringstream buf;
    buf << in.rdbuf();
    text = buf.str();
  }
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded()) return rackctl::Fail("reg import: " + args[0] + " is not JSON");
  ImportKey top;
  std::string below, error;
  if (!ParseKey(j, "", &below, &top, &error))
    return rackctl::Fail("reg import: " + args[0] + ": " + error);

  // Checked as a whole before anything is written; one unit of work for all of it.
  HKEY root = nullptr;
  LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_ALL_ACCESS, &root);
  if (s != ERROR_SUCCESS)
    return rackctl::Fail("reg import: cannot open the registry: " + StatusText(s));
  HKEY key = root;
  std::string path = kRootName;
  if (!below.empty()) {
    s = RegCreateKeyExA(root, below.c_str(), 0, nullptr,
                        top.isVolatile ? REG_OPTION_VOLATILE : REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr);
    path += "\\" + below;
    if (s != ERROR_SUCCESS) {
      RegCloseKey(root);
      return rackctl::Fail("reg import: cannot create " + path + ": " + StatusText(s));
    }
  }
  std::string where;
  s = WriteKey(key, top, path, &where);
  LSTATUS closed = key != root ? RegCloseKey(key) : ERROR_SUCCESS;
  LSTATUS committed = RegCloseKey(root);
  if (s != ERROR_SUCCESS) return rackctl::Fail("reg import: " + where + ": " + StatusText(s));
  if (closed != ERROR_SUCCESS || committed != ERROR_SUCCESS)
    return rackctl::Fail("reg import: the store did not take the import: " +
                         StatusText(closed != ERROR_SUCCESS ? closed : committed));
  return 0;
}

int Reg(const std::vector<std::string>& args) {
  if (args.empty()) return rackctl::UsageError("reg: give export or import");
  std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "export") return Export(rest);
  if (args[0] == "import") return Import(rest);
  return rackctl::UsageError("reg: unknown action " + args[0] + " (export, import)");
}

}  // namespace

RACKCTL_VERB("reg",
             "export --json [PATH] | import FILE   registry below HKEY_LOCAL_MACHINE as JSON "
             "(FILE - reads standard input)",
             Reg, nullptr,
             {{"export --json [PATH]",
               "print the key (default HKEY_LOCAL_MACHINE) and everything below it: path, "
               "volatile, values (name, type, data in hex), subkeys"},
              {"import FILE|-",
               "check the whole file, then write it in one unit; - reads "
               "standard input"}});
