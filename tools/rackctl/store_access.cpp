// The store as the verbs that only look see it: they never create a root or a store;
// and whose root it is, for the verbs that change it.
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "rack_platform_test.h"
#include "rackctl.h"

namespace rackctl {

int OpenStoreForReading() {
  std::string path;
  switch (rackplat::StoreOpenExistingOnly(&path)) {
    case ERROR_SUCCESS:
      return 0;
    case ERROR_PATH_NOT_FOUND:
      return Fail("no instance root at " + rackplat::InstanceRoot() +
                  " (nothing has run in this root)");
    default:
      return Fail("no store at " + path + " (nothing has run in this root)");
  }
}

std::string OtherUsersRoot(const std::string& verb, const std::vector<std::string>& args) {
  const std::string root = rackplat::InstanceRoot();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  const passwd* owner = ::getpwuid(st.st_uid);
  const std::string user = owner != nullptr ? owner->pw_name : std::to_string(st.st_uid);
  std::string command = "rackctl --root " + root + " " + verb;
  for (const std::string& arg : args) command += " " + arg;
  return "the instance root " + root + " belongs to user " + user +
         ": its store and its agent are that user's; run as " + user + ", e.g. runuser -u " + user +
         " -- " + command;
}

}  // namespace rackctl
