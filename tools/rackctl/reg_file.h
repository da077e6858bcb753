// The JSON form of a registry tree, as `rackctl reg export --json` prints it and `rackctl
// reg import` reads it, parsed and applied without touching the process: no exit, no
// global state, every refusal returned with the line of the file it concerns.
//
// One key:  {"path": "HKEY_LOCAL_MACHINE\\SYSTEM\\...", "volatile": false,
//            "values": [{"name": "...", "type": 3, "data": "0a1b..."}], "subkeys": [...]}
#ifndef RACKCTL_REG_FILE_H
#define RACKCTL_REG_FILE_H

#include <cstddef>
#include <string>
#include <vector>

#include "rack_platform.h"

namespace rackctl {

inline constexpr char kRegRootName[] = "HKEY_LOCAL_MACHINE";
// The longest key name and value name the registry keeps.
inline constexpr size_t kMaxKeyNameLength = 255;
inline constexpr size_t kMaxValueNameLength = 16383;
// The deepest key tree a file may hold, as the registry's own limit, and the nesting of
// lists and objects that it takes: a key and its list of subkeys are two levels, a value
// and its key's list of values two more.
inline constexpr size_t kMaxRegFileKeyDepth = 512;
inline constexpr size_t kMaxRegFileDepth = 2 * kMaxRegFileKeyDepth + 2;

struct RegFileValue {
  std::string name;
  DWORD type = 0;
  std::vector<BYTE> data;
  size_t line = 0;  // of the value's object in the file
};

struct RegFileKey {
  std::string name;  // the last name of the path ("" for the top key)
  bool isVolatile = false;
  std::vector<RegFileValue> values;
  std::vector<RegFileKey> subkeys;
  size_t line = 0;  // of the key's object in the file
};

struct RegFile {
  std::string below;  // the top key's path below HKEY_LOCAL_MACHINE ("" for the root)
  RegFileKey top;
};

struct RegFileError {
  enum class Kind { NotJson, Content, Store };
  Kind kind = Kind::Content;
  size_t line = 0;                 // 1-based; 0 when no line of the file is concerned
  std::string message;             // without the file's name
  LSTATUS status = ERROR_SUCCESS;  // Kind::Store only
};

// Checks the whole text. False (and *error) when it is not JSON or not a key tree the
// registry can hold: a name with a NUL, a key name over 255 or a value name over 16383
// characters, a subkey not one level below its parent, a value without name, type or hex
// data, a tree deeper than 512 keys.
bool ParseRegFile(const std::string& text, RegFile* file, RegFileError* error);

// Writes a parsed file through the public registry calls, as one unit of work: existing
// keys are merged into, values overwritten. On a refusal of the store nothing is written
// and *error names the key or value, its line and the status.
LSTATUS ApplyRegFile(const RegFile& file, RegFileError* error);

// "status N", as the verbs print a registry call's status.
std::string StatusText(LSTATUS status);

// Path helpers shared with the export.
bool EqualNoCase(const std::string& a, const std::string& b);  // ASCII letters fold
// Strips an optional "HKEY_LOCAL_MACHINE" prefix; false when the text names another root.
bool BelowRoot(const std::string& text, std::string* below);
// The names of a path; empty names (doubled or trailing backslashes) are dropped.
std::vector<std::string> SplitKeyPath(const std::string& path);

}  // namespace rackctl

#endif
