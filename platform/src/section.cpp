// Shared sections: the stand-in for a module's data section that every process loading
// the module shares. A section is a POSIX shared-memory object named after the user, a
// hash of the instance root and the section's name, created 0600 and zero-filled, so
// every process of one root maps the same bytes and two roots never meet.
//
// Its contents live as long as some process has it mapped, as a shared data section
// does: each mapping process holds a shared lock on the companion lock file in
// <root>/run/named, a process that maps it while nobody holds it clears it first, and
// the last process to leave removes the object at exit. A section that cannot be mapped
// ends the process with a message: a module without its section cannot keep its
// promise to other processes, and no caller could do anything sensible with null.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "kernel.h"

namespace rackplat {
namespace {

struct Section {
  void* memory = nullptr;
  size_t size = 0;
  std::string shmName;
  std::string root;
  std::string lockPath;
  int lockFd = -1;
  pid_t holderPid = 0;
};

// Cleans up at exit: the last holder of a section removes the object, so a root's
// sections do not outlive the processes that used them.
struct SectionTable {
  std::mutex mutex;
  std::map<std::string, Section> sections;  // by shared-memory name
  ~SectionTable() {
    for (auto& entry : sections) {
      Section& s = entry.second;
      // A forked child shares its parent's lock and section; only the mapper leaves.
      if (s.holderPid != ::getpid()) continue;
      NamesLock names(s.root);
      if (!names.held()) {
        // The instance root is gone, and with it every holder's claim to the section.
        ::shm_unlink(s.shmName.c_str());
      } else if (::flock(s.lockFd, LOCK_EX | LOCK_NB) == 0) {
        ::shm_unlink(s.shmName.c_str());
        ::unlink(s.lockPath.c_str());
      }
      ::close(s.lockFd);
    }
  }
};

SectionTable& Table() {
  static SectionTable table;
  return table;
}

[[noreturn]] void Die(const char* section, const char* what, int err) {
  std::fprintf(stderr, "rackagent: shared section \"%s\" cannot be mapped: %s%s%s\n",
               section ? section : "(null)", what, err ? ": " : "", err ? std::strerror(err) : "");
  std::abort();
}

uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

}  // namespace

std::string SharedSectionName(const std::string& root, const std::string& section) {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "/rackagent-%u-%016llx-", static_cast<unsigned>(::geteuid()),
                static_cast<unsigned long long>(Fnv1a(root)));
  return prefix + EncodeObjectName(section);
}

std::vector<std::string> SharedSectionsOf(const std::string& root) {
  char resolved[PATH_MAX];
  std::string prefix =
      SharedSectionName(::realpath(root.c_str(), resolved) != nullptr ? resolved : root, "")
          .substr(1);
  std::vector<std::string> found;
  if (DIR* dir = ::opendir("/dev/shm")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strncmp(entry->d_name, prefix.c_str(), prefix.size()) == 0)
        found.emplace_back(entry->d_name);
    }
    ::closedir(dir);
  }
  return found;
}

}  // namespace rackplat

using namespace rackplat;

extern "C" void* PlatformMapSharedSection(const char* sectionName, size_t size) {
  if (sectionName == nullptr || *sectionName == 0) Die(sectionName, "no section name", 0);
  if (size == 0) size = 1;
  if (!EnsureInstanceRoot()) Die(sectionName, "the instance root cannot be created", 0);
  std::string root = InstanceRoot();
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) != nullptr) root = resolved;
  std::string shmName = SharedSectionName(root, sectionName);

  SectionTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.sections.find(shmName);
  if (found != table.sections.end()) {
    if (size > found->second.size) Die(sectionName, "asked again with a larger size", 0);
    return found->second.memory;
  }

  std::string dir = NamedObjectDirectory();
  if (dir.empty()) Die(sectionName, "no directory for its lock file", 0);
  Section s;
  s.size = size;
  s.shmName = shmName;
  s.root = root;
  s.lockPath = dir + "/section-" + EncodeObjectName(sectionName) + ".lock";

  NamesLock names;
  if (!names.held()) Die(sectionName, "the names lock cannot be taken", errno);
  HolderLock holder;
  if (!AcquireHolder(s.lockPath, &holder))
    Die(sectionName, "its lock file cannot be opened", errno);
  s.lockFd = holder.fd;
  s.holderPid = ::getpid();

  int fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT, 0600);
  if (fd < 0) Die(sectionName, "shm_open failed", errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) Die(sectionName, "fstat failed", errno);
  // Someone else's object under our name is not our section.
  if (st.st_uid != ::geteuid())
    Die(sectionName, "the shared-memory object belongs to another user", 0);
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) Die(sectionName, "fchmod failed", errno);
  // Nobody holds it: whatever it holds is left from processes that ended.
  if (!holder.existed && st.st_size != 0) {
    if (::ftruncate(fd, 0) != 0) Die(sectionName, "ftruncate failed", errno);
    st.st_size = 0;
  }
  if (static_cast<size_t>(st.st_size) < size && ::ftruncate(fd, static_cast<off_t>(size)) != 0)
    Die(sectionName, "ftruncate failed", errno);
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  int mapErr = errno;
  ::close(fd);
  if (memory == MAP_FAILED) Die(sectionName, "mmap failed", mapErr);
  s.memory = memory;
  table.sections.emplace(shmName, s);
  return memory;
}
