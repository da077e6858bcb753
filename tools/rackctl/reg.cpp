// rackctl reg: the registry as JSON. `reg export --json [PATH]` prints the key PATH below
// HKEY_LOCAL_MACHINE (default: all of it) with its values and subkeys; `reg import FILE`
// writes the same form back. Both go through the public registry calls, so they work on
// any store, and each runs as one unit of work (its outermost key stays open throughout),
// so an export is one consistent picture and an import lands as a whole.
//
// One key:  {"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\...", "volatile": false,
//            "values": [{"name": "...", "type": 3, "data": "0a1b..."}], "subkeys": [...]}
// Values are listed in the store's order (creation order), subkeys sorted by name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "eventlog_query.h"
#include "inventory.h"
#include "rack_platform.h"
#include "rack_platform_test.h"
#include "rackctl.h"
#include "reg_file.h"

namespace {

using Json = nlohmann::ordered_json;

using rackctl::BelowRoot;
using rackctl::EqualNoCase;
using rackctl::kMaxValueNameLength;
using rackctl::kRegRootName;
using rackctl::StatusText;

// ---- export -------------------------------------------------------------------------

// What an export could not read. The rest of the tree is exported all the same.
using Problems = std::vector<std::string>;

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
    values.push_back(Json{{"name", valueName}, {"type", type}, {"data", rackctl::HexBytes(data)}});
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
  // The lists move in: a list in braces would be copied, at every level of the tree.
  Json node = rackinv::ObjectWithRoom(4);
  node["path"] = path;
  node["volatile"] = isVolatile;
  node["values"] = std::move(values);
  node["subkeys"] = std::move(subkeys);
  *out = std::move(node);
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
    return rackctl::UsageError("reg export: PATH lies below " + std::string(kRegRootName) + ": " +
                               pathArg);

  if (int missing = rackctl::OpenStoreForReading(); missing != 0) return missing;
  // The outermost handle holds the unit of work open for the whole walk.
  HKEY root = nullptr;
  LSTATUS s = RegOpenKeyExA(HKEY_LOCAL_MACHINE, "", 0, KEY_READ, &root);
  if (s != ERROR_SUCCESS)
    return rackctl::Fail("reg export: cannot open the registry: " + StatusText(s));
  HKEY key = root;
  std::string path = kRegRootName;
  for (const auto& name : rackctl::SplitKeyPath(below)) {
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

// The largest file an import reads: many times an export of the largest rack.
constexpr size_t kMaxImportBytes = 64u << 20;

int Import(const std::vector<std::string>& args) {
  if (args.size() != 1)
    return rackctl::UsageError("reg import: give one FILE (- for standard input)");
  // A named file is a regular one (a device or a FIFO never ends, or never begins),
  // opened without waiting for a FIFO's writer; either kind is read to its cap only.
  const bool standardInput = args[0] == "-";
  int fd =
      standardInput ? STDIN_FILENO : ::open(args[0].c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return rackctl::Fail("reg import: cannot read " + args[0]);
  struct stat st;
  if (!standardInput && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
    ::close(fd);
    return rackctl::Fail("reg import: cannot read " + args[0] + ": not a regular file");
  }
  std::string text;
  bool readError = false;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readError = true;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
    if (text.size() > kMaxImportBytes) break;
  }
  if (!standardInput) ::close(fd);
  if (readError) return rackctl::Fail("reg import: cannot read " + args[0]);
  if (text.size() > kMaxImportBytes)
    return rackctl::Fail("reg import: " + args[0] + " is larger than " +
                         std::to_string(kMaxImportBytes >> 20) + " MiB");
  rackctl::RegFile file;
  rackctl::RegFileError error;
  if (!rackctl::ParseRegFile(text, &file, &error)) {
    if (error.kind == rackctl::RegFileError::Kind::NotJson)
      return rackctl::Fail("reg import: " + args[0] + " is not JSON");
    return rackctl::Fail("reg import: " + args[0] + ": " + error.message);
  }
  if (rackctl::ApplyRegFile(file, &error) != ERROR_SUCCESS)
    return rackctl::Fail("reg import: " + error.message);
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
