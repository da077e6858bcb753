#include "agent_library.h"

#include <unistd.h>

#include <cstdlib>

namespace rackagentlib {

std::string ExecutableDir() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof(path) - 1);
  if (n <= 0) return ".";
  std::string text(path, static_cast<size_t>(n));
  size_t slash = text.rfind('/');
  return slash == std::string::npos ? "." : text.substr(0, slash);
}

std::string LibDirBesideExecutable() {
  return ExecutableDir() + "/../lib";
}

std::vector<std::string> AgentLibraryFiles(BesideExecutable beside) {
  std::vector<std::string> files;
  const char* path = std::getenv("RACKAGENT_LIBRARY_PATH");
  const bool pathSet = path != nullptr && *path != 0;
  if (pathSet) {
    std::string list(path);
    size_t start = 0;
    for (;;) {
      size_t colon = list.find(':', start);
      std::string dir =
          list.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
      if (!dir.empty()) files.push_back(dir + "/librackagent.so");
      if (colon == std::string::npos) break;
      start = colon + 1;
    }
  }
  if (beside == BesideExecutable::Always || !pathSet)
    files.push_back(LibDirBesideExecutable() + "/librackagent.so");
  return files;
}

}  // namespace rackagentlib
