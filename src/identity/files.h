// Identity files on disk: reading whole files, writing certificate and key files with their
// permissions, backup names, which files of a certificate/key pair exist, and the lock that
// makes a command the only writer of an identity's files.
//
// Certificate files are created 0644 (their new directories 0744), key files 0600 (0700); an
// existing file keeps its permissions. Every file is written whole through a temporary file and
// then put in place (fpath/write.h), so a reader never sees one half-written; the files of one
// FileWrites set are put in place one right after another, after all of them were written.
// The free functions keep no state and may run on any thread; a FileWrites set is used from
// one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"
#include "fpath/lock.h"
#include "fpath/write.h"

namespace moxel::identity {

// Which files of a certificate/key pair exist.
enum class TLSFilesStatus : uint8_t {
  StatusNone = 0,
  StatusCertOnly = 1,
  StatusKeyOnly = 2,
  StatusCertAndKey = 3,
};
// "", "certificate", "key", "certificate and key".
std::string String(TLSFilesStatus s);

// The status of the two paths; an existence check that fails for another reason than absence
// is returned as an error.
Result<TLSFilesStatus> statTLSFiles(const std::string& cert_path, const std::string& key_path);

// Where the backup of path is written now: "dir/name.<unix seconds>.ext" ("ca.cert" becomes
// "ca.1564085696.cert"; "ca" becomes "ca.1564085696").
std::string backupPath(const std::string& path);
// The same with a given time, for callers that fix the clock.
std::string backupPath(const std::string& path, int64_t unix_seconds);
// The n-th name for a backup made at that time: backupPath for 0, then the seconds followed by
// the counter ("ca.1564085696.1.cert", "ca.1564085696.2.cert", ...). A backup takes the first
// of these names that is free, so it never replaces an earlier one.
std::string backupPath(const std::string& path, int64_t unix_seconds, unsigned n);

// The files of identities that are written together: staged (written to temporary files) one
// by one, then put in place by Commit in the order staged. Failures read
// "unable to write certificate to \"<path>\": <reason>" or "unable to write key to ...". Each
// file's directory (and its parents) is made first when missing, with 0744 for a certificate
// file and 0700 for a key file (a directory the set made for a certificate becomes 0700 when a
// key is staged into it too), and must be writable: otherwise
// "<dir> is not a writeable directory: <reason>\n". A key file is 0600 also when it replaces
// a file of another mode.
class FileWrites {
 public:
  moxel::Error Chain(const std::string& path, std::span<const uint8_t> data,
                     fpath::Placement placement = fpath::Placement::kReplace);
  moxel::Error Key(const std::string& path, std::span<const uint8_t> data,
                   fpath::Placement placement = fpath::Placement::kReplace);
  // Backups of the files at these paths, under the first free name of backupPath at the set's
  // time (one time for the whole set).
  moxel::Error ChainBackup(const std::string& path, std::span<const uint8_t> data);
  moxel::Error KeyBackup(const std::string& path, std::span<const uint8_t> data);
  // Puts the staged files in place (fpath::FileSet::Commit).
  moxel::Error Commit();

 private:
  moxel::Error Stage(const std::string& path, bool key, std::span<const uint8_t> data,
                     fpath::Placement placement, bool backup);
  fpath::FileSet set_;
  int64_t backup_time_ = -1;
  // Directories this set made, with their modes.
  std::vector<std::string> made_dirs_;
};

// Writes data to path, first making the file's directory (and its parents) with dir_mode and
// checking that the directory is writable; a new file gets file_mode.
moxel::Error writeFile(const std::string& path, mode_t dir_mode, mode_t file_mode,
                       std::span<const uint8_t> data,
                       fpath::Placement placement = fpath::Placement::kReplace);
// writeFile with the modes of a certificate file; failures read
// "unable to write certificate to \"<path>\": <reason>".
moxel::Error writeChainData(const std::string& path, std::span<const uint8_t> data);
// writeFile with the modes of a key file; failures read "unable to write key to \"<path>\": ...".
moxel::Error writeKeyData(const std::string& path, std::span<const uint8_t> data);

// A file of an identity that a command is going to write.
struct WrittenFile {
  std::string path;  // empty: not written
  bool key = false;
};
// The lock file that LockFiles leaves in each locked directory while it holds it.
inline constexpr char kLockFileName[] = ".identity.lock";

// Makes the calling command the only writer of these files until the locks are released: each
// file's directory is locked (fpath::DirLocks). With make_dirs, missing directories are made
// (0744, or 0700 for a directory of key files only) for the lock and removed again if still
// empty on release; without it, a missing directory is not locked (the files cannot be read
// either). A second command on the same files fails at once with fpath::ErrLocked.
Result<fpath::DirLocks> LockFiles(const std::vector<WrittenFile>& files, bool make_dirs);

// The largest identity file read: chains and keys are a few kilobytes.
inline constexpr uint64_t kMaxFileSize = 4 << 20;

// The whole regular file. A failure to open or read it (absence, permission, ...) is an error
// of the "file or directory not found error" class; a file larger than kMaxFileSize, or one
// that is no regular file (a FIFO, a socket, a device, a directory), is refused with an error
// of no class, since it is there.
Result<std::vector<uint8_t>> readFile(const std::string& path);
// The same into a buffer that is wiped when released, for key files.
Result<crypto::SecretBytes> readSecretFile(const std::string& path);

}  // namespace moxel::identity
