// Registry trees as the two builds export them, and the one comparison between them: a
// .reg file as Windows' `reg export` writes it (UTF-16LE, "Windows Registry Editor
// Version 5.00") and the JSON of `rackctl reg export --json`.
#ifndef RACK_TESTS_WINE_REG_COMPARE_H
#define RACK_TESTS_WINE_REG_COMPARE_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace regcompare {

struct Value {
  uint32_t type = 0;
  std::vector<uint8_t> data;
};

// Names compare without regard to ASCII case, as the registry compares them.
struct NoCase {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Values = std::map<std::string, Value, NoCase>;
// Every key by its full path ("HKEY_LOCAL_MACHINE\\SYSTEM\\..."), with its values.
using Tree = std::map<std::string, Values, NoCase>;

// A .reg file's bytes (UTF-16LE with its byte-order mark, or UTF-8); nullopt with a
// message naming the line for anything it cannot read.
std::optional<Tree> ParseRegFile(const std::string& bytes, std::string* error);

// The text of `rackctl reg export --json`.
std::optional<Tree> ParseJsonExport(const std::string& text, std::string* error);

// The first difference, walking keys and values in name order: a key or value that one
// side lacks, a type, a length, or the first byte that differs. nullopt when equal.
std::optional<std::string> FirstDifference(const Tree& windows, const Tree& linux);

}  // namespace regcompare

#endif
