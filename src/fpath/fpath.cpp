#include "fpath/fpath.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace moxel::fpath {
namespace {

moxel::Error SysError(std::string_view op, const std::string& path, int err) {
  return moxel::Error::New("%s %s: %s", op, path, std::strerror(err));
}

}  // namespace

moxel::Error MkdirAll(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, ENOTDIR);
  }
  // Parents first, so that each level is made with the mode.
  std::string::size_type end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  // Searching from before the trailing slashes makes the parent of "a/b/" come out as "a", not as
  // "a/b" again.
  std::string::size_type slash = path.rfind('/', end - 1);
  // A bare name, or one directly under the root, has no parent to make, which also ends the
  // recursion.
  if (slash != std::string::npos && slash > 0) {
    if (auto err = MkdirAll(path.substr(0, slash), mode)) return err;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved because the stat below may overwrite errno.
    int e = errno;
    // Lost a race with another creator, or a trailing-slash spelling of an existing directory.
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return SysError("mkdir", path, e);
  }
  return {};
}

bool IsWritable(const std::string& path, moxel::Error* reason) {
  auto fail = [&](moxel::Error err) {
    if (reason != nullptr) *reason = std::move(err);
    return false;
  };
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return fail(SysError("stat", path, errno));
  if (!S_ISDIR(st.st_mode)) return fail(moxel::Error::New("Path %s is not a directory", path));

  const moxel::Error no_write =
      moxel::Error::Msg("Write permission bit is not set on this file for user");
  // Looks at the owner's bit whoever asks, so a directory without it is refused even to a process
  // that could write there, such as root.
  if ((st.st_mode & S_IWUSR) == 0) return fail(no_write);

  std::string probe = path + "/.perm";
  // O_EXCL makes the open fail on an existing name, so the unlink below is reached only for a file
  // made here.
  int fd = ::open(probe.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    // A ".perm" of someone else's stays as it is; ask the kernel instead of probing.
    if (errno == EEXIST && ::access(path.c_str(), W_OK | X_OK) == 0) return true;
    return fail(no_write);
  }
  ::close(fd);
  ::unlink(probe.c_str());
  return true;
}

std::string DirOf(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  auto end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  // Nothing but slashes came before the name, as in "/x" or "//x". Otherwise "a//b" gives "a", and
  // "a/b/" gives "a/b" because the last slash counts even at the end.
  if (end == 0) return "/";
  return path.substr(0, end);
}

moxel::Error ReadChunks(const std::string& path,
                        const std::function<void(const char* data, size_t n)>& sink,
                        uint64_t max_size) {
  // Opened without blocking: a FIFO would otherwise wait for a writer before it could be
  // refused, holding whatever lock the caller took.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return SysError("open", path, errno);
  auto too_large = [&] {
    return moxel::Error::New("read %s: file is larger than %d bytes", path, max_size);
  };
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return SysError("stat", path, e);
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return moxel::Error::New("read %s: not a regular file", path);
  }
  if (S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return too_large();
  }
  char chunk[8192];
  uint64_t total = 0;
  moxel::Error err;
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = SysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    total += static_cast<uint64_t>(n);
    if (total > max_size) {
      err = too_large();
      break;
    }
    sink(chunk, static_cast<size_t>(n));
  }
  ::explicit_bzero(chunk, sizeof chunk);
  ::close(fd);
  return err;
}

}  // namespace moxel::fpath
