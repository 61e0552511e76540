#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <string_view>
#include <thread>
#include <vector>

#include "base/format.h"
#include "storage/engine/env.h"

namespace moxel::storage::engine {
namespace {

Error SysError(std::string_view what, int err) {
  return Error::New("%s: %s", what, std::strerror(err));
}

// Makes the entries of the directory holding path durable.
Error SyncDir(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open " + dir, errno);
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return SysError("sync " + dir, err);
  return {};
}

class PosixFile : public File {
 public:
  explicit PosixFile(int fd) : fd_(fd) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  Result<size_t> ReadAt(uint64_t offset, void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r =
          ::pread(fd_, static_cast<char*>(buf) + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return Fail(SysError("read", errno));
      }
      if (r == 0) break;
      done += static_cast<size_t>(r);
    }
    return done;
  }

  Error WriteAt(uint64_t offset, const void* buf, size_t n) override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pwrite(fd_, static_cast<const char*>(buf) + done, n - done,
                           static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return SysError("write", errno);
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  Error Sync() override {
    if (::fdatasync(fd_) != 0) return Error::Msg(std::strerror(errno));
    return {};
  }

  Result<uint64_t> Size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return Fail(Error::Msg(std::strerror(errno)));
    return static_cast<uint64_t>(st.st_size);
  }

  Error Truncate(uint64_t size) override {
    if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return Error::Msg(std::strerror(errno));
    return {};
  }

  Error Close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0 || ::close(fd) != 0) return Error::Msg(std::strerror(fd < 0 ? EBADF : errno));
    return {};
  }

  Result<bool> TryLock(bool shared) override {
    struct flock fl {};
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd_, F_OFD_SETLK, &fl) == 0) return true;
    if (errno == EAGAIN || errno == EACCES) return false;
    return Fail(SysError("lock", errno));
  }

  int fd() const { return fd_; }

 private:
  int fd_;
};

class PosixMapping : public Mapping {
 public:
  PosixMapping(void* data, size_t size) : data_(data), size_(size) {}
  ~PosixMapping() override { ::munmap(data_, size_); }
  const uint8_t* data() const override { return static_cast<const uint8_t*>(data_); }
  size_t size() const override { return size_; }

 private:
  void* data_;
  size_t size_;
};

// An open-file-description lock on the first byte: other descriptions conflict with it, in
// this process as in others, which a classic process-wide record lock would not do.
class PosixLock : public FileLock {
 public:
  // fd -1: no lock file could be made, so there is nothing to hold.
  explicit PosixLock(int fd) : fd_(fd) {}
  ~PosixLock() override {
    if (fd_ >= 0) ::close(fd_);  // closing the description releases the lock
  }

  bool TryExclusive() override {
    if (fd_ < 0) return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    return ::fcntl(fd_, F_OFD_SETLK, &fl) == 0;
  }

 private:
  int fd_;
};

class PosixEnv : public Env {
 public:
  Result<std::unique_ptr<File>> OpenFile(const std::string& path, bool read_only,
                                         uint32_t perm) override {
    int flags = O_CLOEXEC | (read_only ? O_RDONLY : O_RDWR | O_CREAT);
    int fd = ::open(path.c_str(), flags, perm);
    if (fd < 0) return Fail(SysError("open " + path, errno));
    return std::make_unique<PosixFile>(fd);
  }

  Result<std::unique_ptr<FileLock>> TryLock(const std::string& path, bool shared,
                                            uint32_t perm) override {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, perm);
    // A reader may lock an existing lock file it cannot write. When there is none to open, the
    // reason to report is why it could not be made, not that it is missing.
    if (fd < 0 && shared) {
      int create_errno = errno;
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 && errno == ENOENT) {
        // Where no lock file can be made (a read-only file system, a directory we may not
        // write), a reader goes on with the data file's own lock alone.
        if (create_errno == EROFS || create_errno == EACCES) {
          return std::unique_ptr<FileLock>(new PosixLock(-1));
        }
        errno = create_errno;
      }
    }
    if (fd < 0) return Fail(SysError("open " + path, errno));
    struct flock fl {};
    fl.l_type = shared ? F_RDLCK : F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 1;
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
      int err = errno;
      ::close(fd);
      if (err == EAGAIN || err == EACCES) return std::unique_ptr<FileLock>();
      return Fail(SysError("lock " + path, err));
    }
    // The previous holder may have deleted the file between our open and our lock: a lock on
    // an unlinked file excludes nobody, so start again on the file now at that path.
    struct stat held, now;
    if (::fstat(fd, &held) != 0 || ::stat(path.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(fd);
      return std::unique_ptr<FileLock>();
    }
    return std::unique_ptr<FileLock>(new PosixLock(fd));
  }

  Error CreateFileIfMissing(const std::string& path, std::span<const uint8_t> content,
                            uint32_t perm) override {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) return {};
    if (errno != ENOENT) return SysError("stat " + path, errno);
    auto temp = CreateTemp(path, perm);
    if (!temp) return temp.error();
    auto& [name, f] = *temp;
    Error err = f->WriteAt(0, content.data(), content.size());
    if (!err) {
      if (Error sync = f->Sync()) err = Error::New("sync: %s", sync);
    }
    if (err) {
      ::unlink(name.c_str());
      return Error::New("create %s: %s", path, err);
    }
    // Never over a file that appeared meanwhile: another opener may already be writing to it.
    // The temporary file stays open, and so locked, until it has its name.
    if (::renameat2(AT_FDCWD, name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
      int rename_err = errno;
      if (rename_err == EINVAL || rename_err == ENOSYS) {
        // A file system without the no-replace rename: a hard link fails the same way on an
        // existing name.
        rename_err = ::link(name.c_str(), path.c_str()) == 0 ? 0 : errno;
        ::unlink(name.c_str());
      }
      if (rename_err == EEXIST) {
        ::unlink(name.c_str());
        return {};
      }
      if (rename_err != 0) {
        ::unlink(name.c_str());
        return SysError("rename " + name, rename_err);
      }
    }
    return SyncDir(path);
  }

  Result<std::pair<std::string, std::unique_ptr<File>>> CreateTemp(const std::string& path,
                                                                   uint32_t perm) override {
    std::random_device rd;
    for (int attempt = 0;; attempt++) {
      std::string temp = Format("%s.new-%x", path, rd());
      int fd = ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, perm);
      if (fd < 0) {
        if (errno != EEXIST || attempt == 100) return Fail(SysError("create " + path, errno));
        continue;
      }
      // Held until the file is closed: RemoveStaleTemps leaves it alone while its writer runs.
      // A cleaner that got in between the creation and the lock has removed it; start again.
      struct stat held, now;
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fstat(fd, &held) != 0 ||
          ::lstat(temp.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
          held.st_dev != now.st_dev) {
        ::close(fd);
        if (attempt == 100) return Fail(Error::New("create %s: removed while being made", temp));
        continue;
      }
      return std::make_pair(std::move(temp), std::unique_ptr<File>(new PosixFile(fd)));
    }
  }

  Error Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return SysError("rename " + from, errno);
    return SyncDir(to);
  }

  void RemoveStaleTemps(const std::string& path) override {
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string prefix =
        (slash == std::string::npos ? path : path.substr(slash + 1)) + ".new-";
    DIR* d = ::opendir(dir.empty() ? "/" : dir.c_str());
    if (d == nullptr) return;
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
      if (name.substr(prefix.size()).find_first_not_of("0123456789abcdef") !=
          std::string_view::npos) {
        continue;
      }
      stale.emplace_back(name);
    }
    ::closedir(d);
    for (const std::string& name : stale) {
      const std::string full = (slash == std::string::npos ? "" : dir + "/") + name;
      int fd = ::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
      if (fd < 0) continue;
      // Only a regular file whose writer is gone, and only while this name still names it.
      struct stat held, now;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
          ::lstat(full.c_str(), &now) == 0 && held.st_ino == now.st_ino &&
          held.st_dev == now.st_dev) {
        ::unlink(full.c_str());
      }
      ::close(fd);
    }
  }

  Error RemoveFile(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return SysError("remove " + path, errno);
    return {};
  }

  Result<std::unique_ptr<Mapping>> Map(File& file, size_t size) override {
    auto& pf = static_cast<PosixFile&>(file);
    void* p = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, pf.fd(), 0);
    if (p == MAP_FAILED) return Fail(Error::Msg(std::strerror(errno)));
    ::madvise(p, size, MADV_RANDOM);
    return std::unique_ptr<Mapping>(new PosixMapping(p, size));
  }

  uint32_t PageSize() override { return static_cast<uint32_t>(::sysconf(_SC_PAGESIZE)); }

  void SleepFor(Duration d) override { std::this_thread::sleep_for(d); }
};

}  // namespace

Env* Env::Default() {
  static PosixEnv env;
  return &env;
}

}  // namespace moxel::storage::engine
