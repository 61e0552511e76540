#include "fpath/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <tuple>

#include "fpath/fpath.h"

namespace moxel::fpath {
namespace {

moxel::Error SysError(std::string_view op, const std::string& path, int err) {
  return moxel::Error::New("%s %s: %s", op, path, std::strerror(err));
}

// Makes dir and its missing parents; the ones made are appended to made, deepest first.
moxel::Error MakeDirs(const std::string& dir, mode_t mode, std::vector<std::string>& made) {
  std::vector<std::string> missing;
  std::string p = dir;
  struct stat st;
  while (!p.empty() && ::stat(p.c_str(), &st) != 0 && errno == ENOENT) {
    missing.push_back(p);
    std::string parent = DirOf(p);
    if (parent == p) break;
    p = parent;
  }
  if (auto err = MkdirAll(dir, mode)) return err;
  made.insert(made.end(), missing.begin(), missing.end());
  return {};
}

}  // namespace

DirLocks::DirLocks(DirLocks&& other) noexcept
    : held_(std::move(other.held_)), made_(std::move(other.made_)) {
  other.held_.clear();
  other.made_.clear();
}

DirLocks& DirLocks::operator=(DirLocks&& other) noexcept {
  if (this != &other) {
    Release();
    held_ = std::move(other.held_);
    made_ = std::move(other.made_);
    other.held_.clear();
    other.made_.clear();
  }
  return *this;
}

DirLocks::~DirLocks() { Release(); }

void DirLocks::Release() {
  // The file goes while it is still locked: whoever opens the name afterwards gets a new file,
  // and whoever opened the old one finds, once it has the lock, that the name has moved on.
  for (auto it = held_.rbegin(); it != held_.rend(); ++it) {
    ::unlink(it->file.c_str());
    ::close(it->fd);
  }
  held_.clear();
  for (const std::string& d : made_) ::rmdir(d.c_str());
  made_.clear();
}

Result<DirLocks> DirLocks::Lock(const std::vector<Dir>& dirs, const Purpose& purpose) {
  DirLocks locks;
  struct Target {
    dev_t dev;
    ino_t ino;
    std::string path;
    mode_t mode;
  };
  std::vector<Target> targets;
  for (const Dir& d : dirs) {
    struct stat st;
    if (::stat(d.path.c_str(), &st) != 0) {
      if (errno != ENOENT || d.mode == 0) {
        if (errno == ENOENT || errno == ENOTDIR) continue;
        return Fail(SysError("stat", d.path, errno));
      }
      if (auto err = MakeDirs(d.path, d.mode, locks.made_)) return Fail(err);
      if (::stat(d.path.c_str(), &st) != 0) return Fail(SysError("stat", d.path, errno));
    }
    if (!S_ISDIR(st.st_mode)) continue;
    bool seen = false;
    for (const Target& t : targets) seen = seen || (t.dev == st.st_dev && t.ino == st.st_ino);
    if (!seen) targets.push_back({st.st_dev, st.st_ino, d.path, d.mode});
  }
  std::sort(targets.begin(), targets.end(), [](const Target& a, const Target& b) {
    return std::tie(a.dev, a.ino) < std::tie(b.dev, b.ino);
  });

  for (const Target& t : targets) {
    const std::string file = t.path + "/" + purpose.file_name;
    for (int attempt = 0;; attempt++) {
      if (attempt >= 100) return Fail(moxel::Error::New("lock %s: the lock file keeps moving", file));
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
      if (fd < 0) {
        int e = errno;
        // The directory made for another command's lock may just have been removed with it.
        if (e == ENOENT && t.mode != 0) {
          if (auto err = MakeDirs(t.path, t.mode, locks.made_)) return Fail(err);
          continue;
        }
        return Fail(SysError("lock", file, e));
      }
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int e = errno;
        ::close(fd);
        if (e == EWOULDBLOCK) {
          return Fail(
              ErrLocked.New("another command is working on the %s in %q", purpose.files, t.path));
        }
        return Fail(SysError("lock", file, e));
      }
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::stat(file.c_str(), &named) == 0 &&
          held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
        locks.held_.push_back({t.path, file, fd});
        break;
      }
      // Released and removed by its holder while this process waited to open it.
      ::close(fd);
    }
  }
  return locks;
}

}  // namespace moxel::fpath
