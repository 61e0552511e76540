// Identity files on disk: reading whole files, writing certificate and key files with their
// permissions, backup names, and which files of a certificate/key pair exist.
//
// Certificate files are created 0644 (their new directories 0744), key files 0600 (0700); an
// existing file keeps its permissions and is truncated and rewritten. Functions keep no state
// and may run on any thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "crypto/secret.h"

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

// Writes data to path, first making the file's directory (and its parents) with dir_mode and
// checking that the directory is writable; a new file gets file_mode.
moxel::Error writeFile(const std::string& path, mode_t dir_mode, mode_t file_mode,
                       std::span<const uint8_t> data);
// writeFile with the modes of a certificate file; failures read
// "unable to write certificate to \"<path>\": <reason>".
moxel::Error writeChainData(const std::string& path, std::span<const uint8_t> data);
// writeFile with the modes of a key file; failures read "unable to write key to \"<path>\": ...".
moxel::Error writeKeyData(const std::string& path, std::span<const uint8_t> data);

// The whole file; a failure of any kind (absence, permission, ...) is an error of the
// "file or directory not found error" class.
Result<std::vector<uint8_t>> readFile(const std::string& path);
// The same into a buffer that is wiped when released, for key files.
Result<crypto::SecretBytes> readSecretFile(const std::string& path);

}  // namespace moxel::identity
