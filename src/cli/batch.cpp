#include "cli/batch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "base/format.h"
#include "certs/chain.h"
#include "certs/create.h"
#include "certs/template.h"
#include "crypto/pem.h"
#include "cui/columns.h"
#include "identity/records.h"

namespace moxel::cli {

namespace {

constexpr uint32_t certMode = 0644;
constexpr uint32_t keyMode = 0600;

// Writes all of data to a new or truncated file of mode 0600; a file left behind by a failed
// write is removed.
Error WriteFile(const std::string& path, std::span<const uint8_t> data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error::New("open %s: %s", path, std::strerror(errno));
  // An existing file keeps its mode on open; the archive holds private keys.
  Error err;
  if (::fchmod(fd, 0600) != 0) err = Error::New("chmod %s: %s", path, std::strerror(errno));
  size_t off = 0;
  while (!err && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = Error::New("write %s: %s", path, std::strerror(errno));
      break;
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && !err) err = Error::New("close %s: %s", path, std::strerror(errno));
  if (err) ::unlink(path.c_str());
  return err;
}

}  // namespace

std::string statsText(const Histogram& histogram) {
  std::string out = "Batch Identity Creation\n\n\n";
  cui::Columns cols;
  cols.Write("Difficulty\tCount\n");
  uint64_t total = 0;
  for (int d = 255; d >= 0; --d) {
    uint32_t n = histogram[static_cast<size_t>(d)].load(std::memory_order_relaxed);
    if (n == 0) continue;
    total += n;
    cols.Write(Format("%d\t%d\n", d, n));
  }
  cols.Write(Format("Total\t%d\n", total));
  out += cols.Flush();
  return out;
}

Error renderStats(cui::Screen& screen, const Histogram& histogram) {
  std::string text = statsText(histogram);
  screen.Lock();
  screen.Write(text);
  Error err = screen.Flush();
  screen.Unlock();
  return err;
}

Error writeToTar(TarWriter& tar, std::string_view name, uint32_t mode,
                 std::span<const uint8_t> data) {
  if (Error err = tar.WriteHeader(name, mode, data.size())) return err;
  return tar.Write(data);
}

Error saveIdentityTar(const std::string& path, const crypto::PrivateKey& key,
                      const nodeid::NodeID& id) {
  auto tmpl = certs::CATemplate();
  if (!tmpl) return tmpl.error();
  auto cert = certs::CreateSelfSignedCertificate(key, *tmpl);
  if (!cert) return cert.error();
  identity::FullCertificateAuthority ca{{}, *cert, id, key};
  auto ident = ca.NewIdentity();
  if (!ident) return ident.error();

  auto ca_cert = certs::ChainBytes(ca.Chain());
  auto ca_key = crypto::PrivateKeyToPEM(key);
  auto id_cert = certs::ChainBytes(ident->Chain());
  auto id_key = crypto::PrivateKeyToPEM(ident->Key);
  if (!ca_cert || !ca_key || !id_cert || !id_key) {
    return Combine({ca_cert ? Error{} : ca_cert.error(), ca_key ? Error{} : ca_key.error(),
                    id_cert ? Error{} : id_cert.error(), id_key ? Error{} : id_key.error()});
  }

  TarWriter tar;
  Error err = Combine({writeToTar(tar, "ca.cert", certMode, *ca_cert),
                       writeToTar(tar, "ca.key", keyMode, *ca_key),
                       writeToTar(tar, "identity.cert", certMode, *id_cert),
                       writeToTar(tar, "identity.key", keyMode, *id_key)});
  if (err) return err;
  if (Error close = tar.Close()) return Error::New("closing archive: %v", close);
  return WriteFile(path + ".tar", tar.Bytes());
}

}  // namespace moxel::cli
