// The suite's census of shared sections in /dev/shm, run first and last by ctest:
//   rack_section_census before FILE   lists this user's sections
//   rack_section_census after FILE    sweeps leftovers as any mapping process would, then
//                                     fails on a section that appeared during the suite and
//                                     outlives its root: a process of a removed root holds it
// The suite's roots are all removed when their tests end, so every section they made must
// be gone by then, whichever way their processes ended.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "rack_platform_test.h"

namespace {

std::set<std::string> Sections() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "rackagent-%u-", static_cast<unsigned>(::geteuid()));
  std::set<std::string> found;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir))
      if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) == 0)
        found.insert(entry->d_name);
    ::closedir(dir);
  }
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || (std::strcmp(argv[1], "before") != 0 && std::strcmp(argv[1], "after") != 0)) {
    std::fprintf(stderr, "usage: rack_section_census before|after FILE\n");
    return 2;
  }
  if (std::strcmp(argv[1], "before") == 0) {
    std::set<std::string> now = Sections();
    std::ofstream out(argv[2], std::ios::trunc);
    for (const std::string& name : now) out << name << "\n";
    std::printf("%zu shared sections of this user before the suite\n", now.size());
    return out ? 0 : 1;
  }
  std::set<std::string> before;
  std::ifstream in(argv[2]);
  for (std::string line; std::getline(in, line);) before.insert(line);
  std::vector<std::string> held = rackplat::SweepLeftoverSections();
  std::set<std::string> after = Sections();
  int failures = 0;
  for (const std::string& name : held) {
    if (before.count(name) != 0) continue;
    std::printf("left: /dev/shm/%s (its root is gone, a process still holds it)\n", name.c_str());
    ++failures;
  }
  std::printf("%zu shared sections of this user before the suite, %zu after\n", before.size(),
              after.size());
  return failures == 0 ? 0 : 1;
}
