// The store as the verbs that only look see it: they never create a root or a store;
// whose root it is, for the verbs that change it; who may read it, for everyone else.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

namespace {

std::string UserName(uid_t uid) {
  const passwd* user = ::getpwuid(uid);
  return user != nullptr ? user->pw_name : std::to_string(uid);
}

std::string CommandLine(const std::string& root, const std::string& verb,
                        const std::vector<std::string>& args) {
  std::string command = "rackctl --root " + root + " " + verb;
  for (const std::string& arg : args) command += " " + arg;
  return command;
}

}  // namespace

std::string UnreadableRoot(const std::string& verb, const std::vector<std::string>& args) {
  const std::string root = rackplat::InstanceRoot();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  if (::access(root.c_str(), R_OK | X_OK) == 0 || errno != EACCES) return "";
  const group* readers = ::getgrgid(st.st_gid);
  const std::string user = UserName(st.st_uid);
  const std::string members = readers != nullptr ? readers->gr_name : std::to_string(st.st_gid);
  return "the instance root " + root + " belongs to user " + user + "; only " + user +
         " and the members of group " + members + " may read it: run as " + user +
         ", e.g. runuser -u " + user + " -- " + CommandLine(root, verb, args) +
         ", or join the group (usermod -a -G " + members + " " + UserName(::getuid()) +
         ", then log in again)";
}

std::string OtherUsersRoot(const std::string& verb, const std::vector<std::string>& args) {
  const std::string root = rackplat::InstanceRoot();
  struct stat st;
  if (::stat(root.c_str(), &st) != 0 || st.st_uid == ::geteuid()) return "";
  const std::string user = UserName(st.st_uid);
  const std::string command = CommandLine(root, verb, args);
  return "the instance root " + root + " belongs to user " + user +
         ": its store and its agent are that user's; run as " + user + ", e.g. runuser -u " + user +
         " -- " + command;
}

}  // namespace rackctl
