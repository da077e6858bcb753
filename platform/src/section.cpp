// Shared sections: the stand-in for a module's data section that every process loading
// the module shares. A section is a POSIX shared-memory object named after the user, a
// hash of the instance root and the section's name, created 0600 and zero-filled, so
// every process of one root maps the same bytes and two roots never meet. The object's
// first page names its root; the section's bytes follow it.
//
// Its contents live as long as some process has it mapped, as a shared data section
// does: each mapping process holds a shared lock on the companion lock file in
// <root>/run/named, a process that maps it while nobody holds it clears it first, and
// the last process to leave removes the object at exit. Each mapper also holds a shared
// lock on the object itself, so that an object whose root is gone and that nobody holds
// (its processes were killed) is known for a leftover: the next process of the user that
// maps a section removes it. A section that cannot be mapped is null with a message and
// the last error: the module's calls that need it fail with their own result, and the
// process that loaded the module goes on.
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
  int objectFd = -1;  // holds the shared lock on the object
  pid_t holderPid = 0;
};

// The object's first page: this magic line, then the resolved root and a NUL.
constexpr char kRootMagic[] = "rackagent section of root\n";
constexpr off_t kHeaderSize = 8192;  // a multiple of the page size, beyond PATH_MAX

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
      ::close(s.objectFd);
    }
  }
};

SectionTable& Table() {
  static SectionTable table;
  return table;
}

// The root that an object's first page names; empty when it names none (an object of an
// older layout, or not ours).
std::string RootOfObject(int fd) {
  char page[kHeaderSize];
  ssize_t n = ::pread(fd, page, sizeof page - 1, 0);
  if (n <= 0) return "";
  page[n] = 0;
  const size_t magic = sizeof kRootMagic - 1;
  if (static_cast<size_t>(n) <= magic || std::memcmp(page, kRootMagic, magic) != 0) return "";
  return page + magic;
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

std::vector<std::string> SweepLeftoverSections() {
  char prefix[32];
  std::snprintf(prefix, sizeof prefix, "rackagent-%u-", static_cast<unsigned>(::geteuid()));
  std::vector<std::string> held;
  DIR* dir = ::opendir("/dev/shm");
  if (dir == nullptr) return held;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strncmp(entry->d_name, prefix, std::strlen(prefix)) != 0) continue;
    const std::string name = std::string("/") + entry->d_name;
    int fd = ::shm_open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC, 0);
    if (fd < 0) continue;
    struct stat st, now;
    std::string root = ::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() ? RootOfObject(fd) : "";
    // A root that exists is its own users' business: the next of them clears the object.
    if (root.empty() || ::access(root.c_str(), F_OK) == 0 || errno != ENOENT) {
      ::close(fd);
      continue;
    }
    // Nobody holds it, and the name is still this object: a mapper that opened it
    // meanwhile finds its name gone once it holds the object, and makes another.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::stat(("/dev/shm" + name).c_str(), &now) == 0 &&
        now.st_ino == st.st_ino && now.st_dev == st.st_dev) {
      ::shm_unlink(name.c_str());
    } else {
      held.push_back(entry->d_name);
    }
    ::close(fd);
  }
  ::closedir(dir);
  return held;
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

namespace {

// The last error and a message for a section that cannot be mapped; null for the caller.
void* Refuse(const char* section, const char* what, int err, DWORD status) {
  std::fprintf(stderr, "rackagent: shared section \"%s\" cannot be mapped: %s%s%s\n",
               section ? section : "(null)", what, err ? ": " : "", err ? std::strerror(err) : "");
  SetLastError(status);
  return nullptr;
}

}  // namespace

extern "C" void* PlatformMapSharedSection(const char* sectionName, size_t size) {
  if (sectionName == nullptr || *sectionName == 0)
    return Refuse(sectionName, "no section name", 0, ERROR_INVALID_PARAMETER);
  if (size == 0) size = 1;
  if (!EnsureInstanceRoot())
    return Refuse(sectionName, "the instance root cannot be created", 0, GetLastError());
  std::string root = InstanceRoot();
  char resolved[PATH_MAX];
  if (::realpath(root.c_str(), resolved) != nullptr) root = resolved;
  std::string shmName = SharedSectionName(root, sectionName);

  SectionTable& table = Table();
  std::lock_guard<std::mutex> guard(table.mutex);
  auto found = table.sections.find(shmName);
  if (found != table.sections.end()) {
    if (size > found->second.size)
      return Refuse(sectionName, "asked again with a larger size", 0, ERROR_INVALID_PARAMETER);
    return found->second.memory;
  }

  DWORD injected = 0;
  std::string dir = NamedObjectDirectory();
  if (dir.empty()) return Refuse(sectionName, "no directory for its lock file", 0, GetLastError());
  Section s;
  s.size = size;
  s.shmName = shmName;
  s.root = root;
  s.lockPath = dir + "/section-" + EncodeObjectName(sectionName) + ".lock";

  NamesLock names;
  if (!names.held())
    return Refuse(sectionName, "the names lock cannot be taken", 0, GetLastError());
  if (FailPointHit(FailPointId::kSectionLock, sectionName, &injected))
    return Refuse(sectionName, "its lock file cannot be opened", 0, injected);
  HolderLock holder;
  if (!AcquireHolder(s.lockPath, &holder))
    return Refuse(sectionName, "its lock file cannot be opened", errno, GetLastError());

  // Leftovers of killed processes of other, removed roots go first, once per process.
  static bool swept = false;
  if (!swept) {
    swept = true;
    SweepLeftoverSections();
  }

  // From here a failure gives the holder lock back, and the object too when this process
  // was its only holder.
  int fd = -1;
  auto fail = [&](const char* what, int err, DWORD status) {
    if (fd >= 0) ::close(fd);
    if (!holder.existed) ::shm_unlink(shmName.c_str());
    ReleaseHolder(holder.fd, root, s.lockPath, {}, true);
    return Refuse(sectionName, what, err, status);
  };
  if (FailPointHit(FailPointId::kMapSection, sectionName, &injected))
    return fail("mmap failed", 0, injected);
  struct stat st;
  for (;;) {
    fd = ::shm_open(shmName.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return fail("shm_open failed", errno, NamedObjectStatus(errno));
    int locked;
    do {
      locked = ::flock(fd, LOCK_SH);
    } while (locked != 0 && errno == EINTR);
    if (locked != 0) return fail("the object cannot be locked", errno, NamedObjectStatus(errno));
    if (::fstat(fd, &st) != 0) return fail("fstat failed", errno, NamedObjectStatus(errno));
    // A sweep may have removed the name between the open and the lock.
    struct stat named;
    if (::stat(("/dev/shm" + shmName).c_str(), &named) == 0 && named.st_ino == st.st_ino &&
        named.st_dev == st.st_dev)
      break;
    ::close(fd);
    fd = -1;
  }
  // Someone else's object under our name is not our section (and not ours to remove).
  if (st.st_uid != ::geteuid()) {
    holder.existed = true;
    return fail("the shared-memory object belongs to another user", 0, ERROR_ACCESS_DENIED);
  }
  if ((st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0)
    return fail("fchmod failed", errno, NamedObjectStatus(errno));
  // Nobody holds it: whatever it holds is left from processes that ended.
  if (!holder.existed && st.st_size != 0) {
    if (::ftruncate(fd, 0) != 0) return fail("ftruncate failed", errno, NamedObjectStatus(errno));
    st.st_size = 0;
  }
  if (st.st_size == 0) {
    std::string header = kRootMagic + root;
    header.push_back(0);
    if (header.size() > static_cast<size_t>(kHeaderSize) ||
        ::pwrite(fd, header.data(), header.size(), 0) != static_cast<ssize_t>(header.size()))
      return fail("its root cannot be written", errno, NamedObjectStatus(errno));
  }
  const off_t total = kHeaderSize + static_cast<off_t>(size);
  if (st.st_size < total && ::ftruncate(fd, total) != 0)
    return fail("ftruncate failed", errno, NamedObjectStatus(errno));
  void* memory = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, kHeaderSize);
  if (memory == MAP_FAILED) return fail("mmap failed", errno, NamedObjectStatus(errno));
  s.lockFd = holder.fd;
  s.holderPid = ::getpid();
  s.objectFd = fd;
  s.memory = memory;
  table.sections.emplace(shmName, s);
  return memory;
}
