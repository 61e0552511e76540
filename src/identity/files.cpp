#include "identity/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "certs/errors.h"
#include "fpath/fpath.h"

namespace moxel::identity {
namespace {

constexpr mode_t kCertDirMode = 0744;
constexpr mode_t kCertFileMode = 0644;
constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

moxel::Error SysError(std::string_view op, const std::string& path, int err) {
  return moxel::Error::New("%s %s: %s", op, path, std::strerror(err));
}

// The directory part of path: "." for a bare name, "/" for a name at the root.
std::string Dir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  auto end = slash;
  while (end > 0 && path[end - 1] == '/') --end;
  if (end == 0) return "/";
  return path.substr(0, end);
}

// Whether the path exists; a failure other than absence is returned.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return Fail(SysError("stat", path, errno));
}

// The file's bytes; a failure to open or read it is in the "file does not exist" class.
template <typename Buffer>
Result<Buffer> ReadAll(const std::string& path) {
  auto data = fpath::ReadAll<Buffer>(path);
  if (!data) return Fail(certs::ErrNotExist.Wrap(data.error()));
  return data;
}

}  // namespace

std::string String(TLSFilesStatus s) {
  switch (s) {
    case TLSFilesStatus::StatusNone:
      return "";
    case TLSFilesStatus::StatusCertOnly:
      return "certificate";
    case TLSFilesStatus::StatusKeyOnly:
      return "key";
    case TLSFilesStatus::StatusCertAndKey:
      return "certificate and key";
  }
  return "";
}

Result<TLSFilesStatus> statTLSFiles(const std::string& cert_path, const std::string& key_path) {
  auto cert = Exists(cert_path);
  if (!cert) return Fail(cert.error());
  auto key = Exists(key_path);
  if (!key) return Fail(key.error());
  return static_cast<TLSFilesStatus>((*cert ? 1 : 0) | (*key ? 2 : 0));
}

std::string backupPath(const std::string& path, int64_t unix_seconds) {
  auto slash = path.rfind('/');
  auto base_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  std::string stem = path, ext;
  if (dot != std::string::npos && dot >= base_start) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  return Format("%s.%d%s", stem, unix_seconds, ext);
}

std::string backupPath(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return backupPath(path, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

namespace {

// Writes all of data to fd; 0, or the errno of the write that failed.
int WriteFully(int fd, std::span<const uint8_t> data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes data into the file at path in place: created with file_mode when missing, truncated
// when it exists.
moxel::Error WriteInPlace(const std::string& path, mode_t file_mode,
                          std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, file_mode);
  if (fd < 0) return SysError("open", path, errno);
  if (int e = WriteFully(fd, data)) {
    ::close(fd);
    return SysError("write", path, e);
  }
  if (::close(fd) != 0) return SysError("close", path, errno);
  return {};
}

// Writes data to path through a temporary file in the same directory, synced and then renamed
// over path: a write that is interrupted (Ctrl-C, a kill, a crash) or fails leaves the old file,
// or none, but never a half-written one. A new file gets file_mode (less the umask); an existing
// one keeps its permissions and owner. A symbolic link at path is followed and its target
// replaced. Where the owner cannot be kept (another user's file, writable through its group),
// the file is rewritten in place instead.
moxel::Error WriteReplacing(const std::string& path, mode_t file_mode,
                            std::span<const uint8_t> data) {
  std::string target = path;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return SysError("open", path, ec.value());
    target = resolved.string();
  }
  const bool exists = ::stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  const mode_t mode = exists ? (st.st_mode & 07777) : file_mode;
  const std::string dir = Dir(target);
  const std::string base = target.substr(target.rfind('/') + 1);
  static std::atomic<uint64_t> counter{0};
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    tmp = Format("%s/.%s.%d.%d.tmp", dir, base, ::getpid(), counter.fetch_add(1));
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) return SysError("open", path, errno);
  }
  auto fail = [&](std::string_view op, int e) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return SysError(op, path, e);
  };
  if (exists) {
    if ((st.st_uid != ::geteuid() || st.st_gid != ::getegid()) &&
        ::fchown(fd, st.st_uid, st.st_gid) != 0) {
      ::close(fd);
      ::unlink(tmp.c_str());
      return WriteInPlace(target, file_mode, data);
    }
    if (::fchmod(fd, mode) != 0) return fail("chmod", errno);
  }
  if (int e = WriteFully(fd, data)) return fail("write", e);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("close", path, e);
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return SysError("rename", path, e);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace

moxel::Error writeFile(const std::string& path, mode_t dir_mode, mode_t file_mode,
                       std::span<const uint8_t> data) {
  std::string dir = Dir(path);
  if (auto err = fpath::MkdirAll(dir, dir_mode)) return err;
  moxel::Error reason;
  if (!fpath::IsWritable(dir, &reason)) {
    return moxel::Error::New("%s is not a writeable directory: %s\n", dir, reason);
  }
  return WriteReplacing(path, file_mode, data);
}

moxel::Error writeChainData(const std::string& path, std::span<const uint8_t> data) {
  if (auto err = writeFile(path, kCertDirMode, kCertFileMode, data)) {
    return moxel::Error::New("unable to write certificate to \"%s\": %v", path, err);
  }
  return {};
}

moxel::Error writeKeyData(const std::string& path, std::span<const uint8_t> data) {
  if (auto err = writeFile(path, kKeyDirMode, kKeyFileMode, data)) {
    return moxel::Error::New("unable to write key to \"%s\": %v", path, err);
  }
  return {};
}

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  return ReadAll<std::vector<uint8_t>>(path);
}

Result<crypto::SecretBytes> readSecretFile(const std::string& path) {
  return ReadAll<crypto::SecretBytes>(path);
}

}  // namespace moxel::identity
