#include "fpath/write.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <utility>

#include "base/format.h"
#include "base/writer.h"
#include "fpath/fpath.h"

namespace moxel::fpath {
namespace {

moxel::Error SysError(std::string_view op, const std::string& path, int err) {
  return moxel::Error::New("%s %s: %s", op, path, std::strerror(err));
}

std::string Dir(const std::string& path) { return DirOf(path); }

std::string Base(const std::string& path) {
  auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// A rename is durable once its directory is synced; until then a crash may undo it, so a
// failed sync is a failed placement.
moxel::Error SyncDir(const std::string& dir) {
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return SysError("open", dir, errno);
  if (::fsync(dfd) != 0) {
    int err = errno;
    ::close(dfd);
    return SysError("sync", dir, err);
  }
  ::close(dfd);
  return {};
}

// Renames from to to unless to exists (errno EEXIST then). File systems without the
// no-replace rename get a hard link and the removal of the old name, which has the same effect.
int RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL is how a file system rejects the flag and ENOSYS how a kernel lacks the call; other
  // errors, EEXIST among them, are real answers.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  // link refuses an existing name with EEXIST, so the fallback cannot replace a file either.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// The part of a file's name that its temporary files carry: the whole name, unless the dot,
// the pid, the counter and ".tmp" would then make a name longer than a directory entry may be
// (a legal name near 255 bytes), in which case its beginning.
std::string TempBase(const std::string& base) {
  constexpr size_t kNameMax = 255, kDecorations = 1 + 1 + 10 + 1 + 20 + 4;
  return base.size() + kDecorations <= kNameMax ? base : base.substr(0, kNameMax - kDecorations);
}

// Whether name is ".<base>.<pid>.<n>.tmp"; the pid through *pid.
bool IsTempOf(std::string_view name, std::string_view base, pid_t* pid) {
  const std::string_view suffix = ".tmp";
  // The length test keeps the two dots and the suffix from overlapping. For base "ca.key" the
  // minimum is 6 + 2 + 4 = 12, so ".ca.key.tmp" with 11 characters is rejected before
  // remove_suffix could cut more than is there.
  if (name.size() < base.size() + 2 + suffix.size() || name[0] != '.' ||
      name.substr(1, base.size()) != base || name[1 + base.size()] != '.' ||
      !name.ends_with(suffix)) {
    return false;
  }
  // ".ca.key.812.3.tmp" leaves "812.3" here, split below into pid 812 and counter 3.
  std::string_view rest = name.substr(2 + base.size());
  rest.remove_suffix(suffix.size());
  auto dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return false;
  std::string_view p = rest.substr(0, dot), n = rest.substr(dot + 1);
  for (char c : n) {
    if (c < '0' || c > '9') return false;
  }
  long value = 0;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), value);
  // The whole text must be a number, and a positive one: kill treats zero and negative values as
  // process groups.
  if (ec != std::errc() || end != p.data() + p.size() || value <= 0) return false;
  *pid = static_cast<pid_t>(value);
  return true;
}

}  // namespace

void RemoveStaleTemps(const std::string& path) {
  const std::string dir = Dir(path), base = TempBase(Base(path));
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const pid_t self = ::getpid();
  while (struct dirent* ent = ::readdir(d)) {
    pid_t pid = 0;
    if (!IsTempOf(ent->d_name, base, &pid) || pid == self) continue;
    if (::kill(pid, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(::dirfd(d), ent->d_name, 0);
  }
  ::closedir(d);
}

FileSet::~FileSet() {
  for (const Entry& e : entries_) {
    // Place clears tmp on success, so placed files are not touched here.
    if (!e.tmp.empty()) ::unlink(e.tmp.c_str());
  }
}

moxel::Error FileSet::Stage(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                            Placement placement, std::string label, Names names) {
  Entry e;
  e.target = path;
  e.placement = placement;
  e.label = std::move(label);
  e.names = std::move(names);
  struct stat st;
  if (placement == Placement::kReplace && ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::error_code ec;
    auto resolved = std::filesystem::weakly_canonical(path, ec);
    if (ec) return SysError("open", path, ec.value());
    e.target = resolved.string();
  }
  const bool exists =
      placement == Placement::kReplace && ::stat(e.target.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  // A private file (no access for group or others: a key) gets its mode whatever the file it
  // replaces allowed; any other keeps the mode of the file it replaces.
  e.mode = exists && (mode & 077) != 0 ? (st.st_mode & 07777) : mode;
  // A rename would hand another owner's file to us, so the temporary file takes its owner first.
  const bool foreign = exists && (st.st_uid != ::geteuid() || st.st_gid != ::getegid());
  const std::string dir = Dir(e.target), base = TempBase(Base(e.target));
  RemoveStaleTemps(e.target);

  static std::atomic<uint64_t> counter{0};
  int fd = -1;
  for (int attempt = 0; fd < 0; attempt++) {
    e.tmp = Format("%s/.%s.%d.%d.tmp", dir, base, ::getpid(), counter.fetch_add(1));
    fd = ::open(e.tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, e.mode);
    if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
      e.tmp.clear();
      return SysError("open", path, errno);
    }
  }
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(e.tmp.c_str());
    return SysError(op, path, err);
  };
  // Where the owner cannot be kept (another user's file, writable through its group), the only
  // other way would be rewriting the file where it lies, which a crash leaves half-written.
  if (foreign && ::fchown(fd, st.st_uid, st.st_gid) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(e.tmp.c_str());
    e.tmp.clear();
    return moxel::Error::New(
        "replace %s: it belongs to another user (%s), and a new file cannot "
        "be given that owner",
        path, std::strerror(err));
  }
  if (exists && ::fchmod(fd, e.mode) != 0) return fail("chmod", errno);
  if (int err = WriteAll(fd, data)) return fail("write", err);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(e.tmp.c_str());
    return SysError("close", path, err);
  }
  entries_.push_back(std::move(e));
  return {};
}

moxel::Error FileSet::Place(Entry& e, std::string& placed_at) {
  switch (e.placement) {
    case Placement::kReplace:
      if (::rename(e.tmp.c_str(), e.target.c_str()) != 0) {
        return SysError("rename", e.target, errno);
      }
      placed_at = e.target;
      break;
    case Placement::kNew:
      if (int err = RenameNoReplace(e.tmp, e.target)) return SysError("rename", e.target, err);
      placed_at = e.target;
      break;
    case Placement::kFirstFree: {
      int err = EEXIST;
      for (unsigned i = 0; err == EEXIST && i < 10000; i++) {
        std::string name = e.names ? e.names(i) : (i == 0 ? e.target : std::string());
        if (name.empty()) break;
        err = RenameNoReplace(e.tmp, name);
        if (err == 0) placed_at = name;
      }
      if (err != 0) return SysError("rename", e.target, err);
      break;
    }
  }
  e.tmp.clear();
  return SyncDir(Dir(placed_at));
}

moxel::Error FileSet::Commit() {
  placed_.assign(entries_.size(), std::string());
  bool replaced = false;
  for (size_t i = 0; i < entries_.size(); i++) {
    Entry& e = entries_[i];
    if (moxel::Error err = Place(e, placed_[i])) {
      if (!replaced) {
        for (size_t j = 0; j < i; j++) {
          // Taking back is best effort: the error that stopped the set is the one to report.
          ::unlink(placed_[j].c_str());
          (void)SyncDir(Dir(placed_[j]));
          placed_[j].clear();
        }
      }
      if (e.label.empty()) return err;
      return moxel::Error::New("%s: %v", e.label, err);
    }
    if (e.placement == Placement::kReplace) replaced = true;
  }
  return {};
}

namespace {

// Linking an unnamed file needs its /proc/self/fd entry (linking through the descriptor itself
// takes a privilege).
bool CanLinkUnnamed() {
  // Probed once per process, then remembered.
  static const bool ok = ::access("/proc/self/fd", X_OK) == 0;
  return ok;
}

}  // namespace

// Every early return destroys f, whose destructor closes the descriptor and removes a named
// temporary file.
Result<NewFile> NewFile::Write(const std::string& dir, std::span<const uint8_t> data, mode_t mode,
                               const std::string& shown, Staging staging, std::string_view stem) {
  NewFile f;
  const std::string in = dir.empty() ? "." : dir;
  auto fail = [&](std::string_view op) { return Fail(SysError(op, shown, errno)); };
  if (staging == Staging::kAny && CanLinkUnnamed()) {
    f.fd_ = ::open(in.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    // File systems without unnamed files (NFS, FAT, ...) say so in one of these ways.
    if (f.fd_ < 0 && errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
      return fail("create");
    }
  }
  if (f.fd_ < 0) {
    std::string tmpl = Format("%s/.%s-XXXXXX.part", in, stem);
    // The 5 is the length of ".part", which follows the XXXXXX; the call writes the chosen name
    // into tmpl itself.
    f.fd_ = ::mkostemps(tmpl.data(), 5, O_CLOEXEC);
    if (f.fd_ < 0) return fail("create");
    // Recorded only after creation succeeded, so a failed call leaves no name to unlink.
    f.temp_path_ = std::move(tmpl);
  }
  // Both ways of creating the file leave it private to the owner; fchmod then sets the exact mode,
  // untouched by the umask.
  if (::fchmod(f.fd_, mode) != 0) return fail("chmod");
  if (int err = WriteAll(f.fd_, data)) return Fail(SysError("write", shown, err));
  // Synced before it is named, so that a name never shows a short file, even after a crash of
  // the machine; some file systems report a full disk only here.
  if (::fsync(f.fd_) != 0) return fail("sync");
  return f;
}

// The source is left with -1 and an empty path, so its destructor neither closes nor removes
// anything.
NewFile::NewFile(NewFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), temp_path_(std::exchange(o.temp_path_, std::string())) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_path_.empty()) ::unlink(temp_path_.c_str());
}

Result<bool> NewFile::Place(const std::string& path) {
  if (temp_path_.empty()) {
    std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    // AT_SYMLINK_FOLLOW links the open file behind the /proc entry rather than the entry itself.
    if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      if (errno == EEXIST) return false;
      return Fail(SysError("link", path, errno));
    }
  } else {
    if (int err = RenameNoReplace(temp_path_, path)) {
      // The file stays as it was, so Place can be tried again with another name.
      if (err == EEXIST) return false;
      return Fail(SysError("rename", path, err));
    }
    temp_path_.clear();
  }
  return true;
}

moxel::Error WriteFile(const std::string& path, std::span<const uint8_t> data, mode_t mode,
                       Placement placement) {
  FileSet set;
  if (auto err = set.Stage(path, data, mode, placement)) return err;
  // If this fails, the set's destructor removes the temporary file.
  return set.Commit();
}

}  // namespace moxel::fpath
