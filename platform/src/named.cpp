// The namespace of named objects of one instance root. A named object's files live in
// <root>/run/named under a name encoded from the object's name, so no name can reach
// outside that directory. Creating, opening and the removal of a name whose last holder
// left are serialised by one exclusive flock per root (names.lock), so a holder check
// and the files it guards never change under a creator's feet, in any process.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "kernel.h"

namespace rackplat {
namespace {

// Long names keep a readable prefix and are told apart by a 128-bit hash of the whole.
constexpr size_t kMaxEncoded = 160;
constexpr size_t kPrefix = 100;

uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

int LockFile(int fd, int operation) {
  int r;
  do {
    r = ::flock(fd, operation);
  } while (r != 0 && errno == EINTR);
  return r;
}

}  // namespace

DWORD ResolveObjectName(const std::string& name, std::string* object) {
  if (name == "Local" || name == "Global") return ERROR_INVALID_HANDLE;
  if (!name.empty() && name[0] == '\\') return ERROR_BAD_PATHNAME;
  std::string rest = name;
  for (const char* prefix : {"Local\\", "Global\\"}) {
    if (name.rfind(prefix, 0) == 0) {
      rest = name.substr(std::strlen(prefix));
      if (rest.empty() || rest[0] == '\\') return ERROR_INVALID_NAME;
      break;
    }
  }
  if (rest.find('\\') != std::string::npos) return ERROR_PATH_NOT_FOUND;
  *object = rest;
  return ERROR_SUCCESS;
}

DWORD NamedObjectStatus(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOSPC:
      return ERROR_NOT_ENOUGH_MEMORY;
    default:
      return ERROR_GEN_FAILURE;
  }
}

std::string EncodeObjectName(const std::string& name) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (unsigned char c : name) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '_';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() > kMaxEncoded) {
    char tail[40];
    std::snprintf(tail, sizeof tail, "~%016llx%016llx",
                  static_cast<unsigned long long>(Fnv1a(name, 14695981039346656037ull)),
                  static_cast<unsigned long long>(Fnv1a(name, 0x84222325cbf29ce4ull)));
    out.resize(kPrefix);
    out += tail;
  }
  return out;
}

std::string NamedObjectDirectory() {
  if (!EnsureInstanceRoot()) return {};
  std::string dir = InstanceRoot() + "/run/named";
  if (!EnsureDirectory(dir)) return {};
  return dir;
}

NamesLock::NamesLock() {
  if (!EnsureInstanceRoot()) return;
  Take(InstanceRoot());
}

NamesLock::NamesLock(const std::string& root) {
  Take(root);
}

void NamesLock::Take(const std::string& root) {
  std::string path = root + "/run/names.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(NamedObjectStatus(errno));
    return;
  }
  if (LockFile(fd, LOCK_EX) != 0) {
    SetLastError(NamedObjectStatus(errno));
    ::close(fd);
    return;
  }
  fd_ = fd;
}

NamesLock::~NamesLock() {
  if (fd_ >= 0) ::close(fd_);  // closing the descriptor drops the lock
}

bool AcquireHolder(const std::string& lockPath, HolderLock* out) {
  int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    SetLastError(NamedObjectStatus(errno));
    return false;
  }
  // An exclusive lock succeeds only when no process holds the name. Under the names
  // lock nobody else can take or convert a holder lock, so the conversion to shared
  // below cannot be overtaken.
  bool alone = LockFile(fd, LOCK_EX | LOCK_NB) == 0;
  if (!alone && errno != EWOULDBLOCK) {
    SetLastError(NamedObjectStatus(errno));
    ::close(fd);
    return false;
  }
  if (LockFile(fd, LOCK_SH) != 0) {
    SetLastError(NamedObjectStatus(errno));
    ::close(fd);
    return false;
  }
  out->fd = fd;
  out->existed = !alone;
  return true;
}

void ReleaseHolder(int fd, const std::string& root, const std::string& lockPath,
                   const std::vector<std::string>& files, bool namesLockHeld) {
  if (fd < 0) return;
  auto removeIfLast = [&] {
    if (LockFile(fd, LOCK_EX | LOCK_NB) == 0) {
      for (const auto& f : files) ::unlink(f.c_str());
      ::unlink(lockPath.c_str());
    }
  };
  if (namesLockHeld) {
    removeIfLast();
  } else {
    NamesLock names(root);
    // Without the names lock another process may be between its holder check and its
    // shared lock; leaving the files is then the safe choice (the next creator or
    // opener finds no holder and starts afresh).
    if (names.held()) removeIfLast();
  }
  ::close(fd);
}

}  // namespace rackplat
