// What fuzz targets share: a private instance root (a directory under /tmp, set as
// RACKAGENT_ROOT for the process and removed at its exit) and a check that aborts, so
// that libFuzzer keeps the input.
#ifndef RACK_FUZZ_ROOT_H
#define RACK_FUZZ_ROOT_H

#include <cstdlib>
#include <filesystem>
#include <string>

namespace fuzzsupport {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

inline std::string& RootPath() {
  static std::string path;
  return path;
}

// Makes the root once (name is its prefix) and returns its path.
inline const std::string& UsePrivateRoot(const char* name) {
  std::string& root = RootPath();
  if (root.empty()) {
    std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
    Check(mkdtemp(pattern.data()) != nullptr);
    root = pattern;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(RootPath(), ignored);
    });
    setenv("RACKAGENT_ROOT", root.c_str(), 1);
  }
  return root;
}

}  // namespace fuzzsupport

#endif
