#include "identity/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
// Key directories and files are closed to everyone but their owner.
constexpr mode_t kKeyDirMode = 0700;
constexpr mode_t kKeyFileMode = 0600;

moxel::Error SysError(std::string_view op, const std::string& path, int err) {
  return moxel::Error::New("%s %s: %s", op, path, std::strerror(err));
}

std::string Dir(const std::string& path) { return fpath::DirOf(path); }

// Whether the path exists; a failure other than absence is returned.
Result<bool> Exists(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno != ENOENT) return Fail(SysError("stat", path, errno));
  // A symbolic link to nowhere is there all the same: writing the file would fail on it (or
  // create its target somewhere else), so it counts as existing before any work is done.
  return ::lstat(path.c_str(), &st) == 0;
}

// The file's bytes; a failure to open or read it is in the "file does not exist" class.
template <typename Buffer>
Result<Buffer> ReadAll(const std::string& path) {
  auto data = fpath::ReadAll<Buffer>(path, kMaxFileSize);
  if (!data) {
    // A file that is there but too large, or no regular file at all, is no missing file.
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 &&
        (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxFileSize)) {
      return Fail(data.error());
    }
    return Fail(certs::ErrNotExist.Wrap(data.error()));
  }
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
  // The certificate contributes 1 and the key 2, so both together give 3. The cast relies on the
  // enumerators having these values.
  return static_cast<TLSFilesStatus>((*cert ? 1 : 0) | (*key ? 2 : 0));
}

namespace {

// path with stamp inserted before its extension.
std::string WithStamp(const std::string& path, const std::string& stamp) {
  auto slash = path.rfind('/');
  auto base_start = slash == std::string::npos ? 0 : slash + 1;
  auto dot = path.rfind('.');
  std::string stem = path, ext;
  // A dot in a directory name is not an extension: "ca.cert" with stamp 1700 becomes
  // "ca.1700.cert", but "/a.d/key" becomes "/a.d/key.1700".
  if (dot != std::string::npos && dot >= base_start) {
    stem = path.substr(0, dot);
    ext = path.substr(dot);
  }
  return Format("%s.%s%s", stem, stamp, ext);
}

}  // namespace

std::string backupPath(const std::string& path, int64_t unix_seconds) {
  return WithStamp(path, Format("%d", unix_seconds));
}

std::string backupPath(const std::string& path) {
  auto now = std::chrono::system_clock::now().time_since_epoch();
  return backupPath(path, std::chrono::duration_cast<std::chrono::seconds>(now).count());
}

std::string backupPath(const std::string& path, int64_t unix_seconds, unsigned n) {
  // The first candidate has no counter; later ones add it, so second 1700 gives "ca.1700.cert",
  // then "ca.1700.1.cert".
  if (n == 0) return backupPath(path, unix_seconds);
  return WithStamp(path, Format("%d.%d", unix_seconds, n));
}

namespace {

// The directory a file is written in is made, when missing, and checked first.
moxel::Error PrepareDir(const std::string& path, mode_t dir_mode) {
  std::string dir = Dir(path);
  if (auto err = fpath::MkdirAll(dir, dir_mode)) return err;
  moxel::Error reason;
  // Checked before any temporary file is opened, so the error names the directory as the cause.
  if (!fpath::IsWritable(dir, &reason)) {
    return moxel::Error::New("%s is not a writeable directory: %s\n", dir, reason);
  }
  return {};
}

std::string Label(const std::string& path, bool key) {
  return Format(key ? "unable to write key to \"%s\"" : "unable to write certificate to \"%s\"",
                path);
}

}  // namespace

moxel::Error FileWrites::Stage(const std::string& path, bool key, std::span<const uint8_t> data,
                               fpath::Placement placement, bool backup) {
  const mode_t dir_mode = key ? kKeyDirMode : kCertDirMode;
  const mode_t file_mode = key ? kKeyFileMode : kCertFileMode;
  fpath::FileSet::Names names;
  std::string label = Label(path, key);
  if (backup) {
    if (backup_time_ < 0) {
      backup_time_ = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    }
    names = [path, t = backup_time_](unsigned n) { return backupPath(path, t, n); };
    label = Label(backupPath(path, backup_time_), key);
  }
  const std::string dir = Dir(path);
  struct stat st;
  const bool made = ::stat(dir.c_str(), &st) != 0;
  moxel::Error err = PrepareDir(path, dir_mode);
  if (!err && made) made_dirs_.push_back(dir);
  // Made for a certificate a moment ago, the directory now holds a key as well.
  if (!err && key && !made &&
      std::find(made_dirs_.begin(), made_dirs_.end(), dir) != made_dirs_.end() &&
      ::chmod(dir.c_str(), kKeyDirMode) != 0) {
    err = SysError("chmod", dir, errno);
  }
  if (!err) err = set_.Stage(path, data, file_mode, placement, label, std::move(names));
  if (err) return moxel::Error::New("%s: %v", label, err);
  return {};
}

moxel::Error FileWrites::Chain(const std::string& path, std::span<const uint8_t> data,
                               fpath::Placement placement) {
  return Stage(path, false, data, placement, false);
}

moxel::Error FileWrites::Key(const std::string& path, std::span<const uint8_t> data,
                             fpath::Placement placement) {
  return Stage(path, true, data, placement, false);
}

moxel::Error FileWrites::ChainBackup(const std::string& path, std::span<const uint8_t> data) {
  // kFirstFree needs the names that the backup flag supplies; without them only path itself would
  // be tried.
  return Stage(path, false, data, fpath::Placement::kFirstFree, true);
}

moxel::Error FileWrites::KeyBackup(const std::string& path, std::span<const uint8_t> data) {
  return Stage(path, true, data, fpath::Placement::kFirstFree, true);
}

// Errors arrive with the label given at staging, so no prefix is added.
moxel::Error FileWrites::Commit() { return set_.Commit(); }

moxel::Error writeFile(const std::string& path, mode_t dir_mode, mode_t file_mode,
                       std::span<const uint8_t> data, fpath::Placement placement) {
  // Errors come back without a label; writeChainData and writeKeyData add theirs.
  if (auto err = PrepareDir(path, dir_mode)) return err;
  return fpath::WriteFile(path, data, file_mode, placement);
}

moxel::Error writeChainData(const std::string& path, std::span<const uint8_t> data) {
  if (auto err = writeFile(path, kCertDirMode, kCertFileMode, data)) {
    return moxel::Error::New("%s: %v", Label(path, false), err);
  }
  return {};
}

moxel::Error writeKeyData(const std::string& path, std::span<const uint8_t> data) {
  if (auto err = writeFile(path, kKeyDirMode, kKeyFileMode, data)) {
    return moxel::Error::New("%s: %v", Label(path, true), err);
  }
  return {};
}

Result<fpath::DirLocks> LockFiles(const std::vector<WrittenFile>& files, bool make_dirs) {
  std::vector<fpath::DirLocks::Dir> dirs;
  for (const WrittenFile& f : files) {
    if (f.path.empty()) continue;
    std::string dir = Dir(f.path);
    mode_t mode = 0;
    if (make_dirs) {
      // A directory that is to hold a key is the key's: 0700, whichever file is named first.
      mode = kCertDirMode;
      for (const WrittenFile& g : files) {
        if (g.key && !g.path.empty() && Dir(g.path) == dir) mode = kKeyDirMode;
      }
    }
    dirs.push_back({dir, mode});
  }
  return fpath::DirLocks::Lock(dirs, {kLockFileName, "identity files"});
}

Result<std::vector<uint8_t>> readFile(const std::string& path) {
  return ReadAll<std::vector<uint8_t>>(path);
}

Result<crypto::SecretBytes> readSecretFile(const std::string& path) {
  // Asks for SecretBytes from the start instead of converting a plain vector that would hold the
  // key as well.
  return ReadAll<crypto::SecretBytes>(path);
}

}  // namespace moxel::identity
