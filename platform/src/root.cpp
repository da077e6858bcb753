// The instance root: every stateful thing of one simulated machine lives below it, so
// that two roots are two independent machines. Directories are 0750 and the store 0640
// (less the umask), so that the members of the owner's group read what is published;
// everything that writes or reaches the agent stays 0600.
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdlib>

#include "internal.h"

namespace rackplat {

std::string InstanceRoot() {
  const char* env = std::getenv("RACKAGENT_ROOT");
  std::string root = (env != nullptr && *env != 0) ? env : "/var/lib/rackagent";
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

bool EnsureDirectory(const std::string& path) {
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return true;
    SetLastError(ERROR_PATH_NOT_FOUND);
    return false;
  }
  size_t slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0 && !EnsureDirectory(path.substr(0, slash)))
    return false;
  if (::mkdir(path.c_str(), 0750) != 0 && errno != EEXIST) {
    SetLastError(errno == EACCES || errno == EPERM ? ERROR_ACCESS_DENIED : ERROR_PATH_NOT_FOUND);
    return false;
  }
  return true;
}

bool EnsureInstanceRoot() {
  std::string root = InstanceRoot();
  return EnsureDirectory(root) && EnsureDirectory(root + "/run") && EnsureDirectory(root + "/dev");
}

}  // namespace rackplat
