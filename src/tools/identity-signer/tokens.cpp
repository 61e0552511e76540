/*
 * Reads and extends a line-based token file, with an flock held on the open descriptor for the
 * whole of each operation. Reading takes the lock, loads the text in chunks up to a size limit and
 * parses it into a set, so duplicate lines collapse into one token. Appending generates its tokens
 * first, then locks, mends an unfinished last line, writes and syncs. The descriptor's destructor
 * releases the lock on every return path, early errors included.
 */
#include "tools/identity-signer/tokens.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/format.h"
#include "base/writer.h"

namespace moxel::signer {
namespace {

// An open descriptor that is closed (and so unlocked) when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error Errno(std::string_view what, const std::string& path, int err) {
  return Error::New("%s %s: %s", what, path, std::strerror(err));
}

// Blocks until the lock is granted, unless how includes LOCK_NB; a wait interrupted by a signal is
// started again.
Error Lock(int fd, int how, const std::string& path) {
  while (::flock(fd, how) != 0) {
    if (errno != EINTR) return Errno("lock", path, errno);
  }
  return {};
}

// For example, " ab \r\n# x\n\nab" gives the single token "ab". A '#' after the first non-blank
// character belongs to the token.
std::set<std::string> ParseTokens(std::string_view text) {
  std::set<std::string> tokens;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string_view::npos || line[first] == '#') continue;
    size_t last = line.find_last_not_of(" \t\r");
    tokens.emplace(line.substr(first, last - first + 1));
  }
  return tokens;
}

}  // namespace

Result<std::set<std::string>> ReadTokens(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(Errno("open", path, errno));
  if (Error err = Lock(fd.get(), LOCK_SH, path)) return Fail(err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("read %s: not a regular file", path));
  std::string text;
  char buf[64 << 10];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Errno("read", path, errno));
    if (n == 0) break;
    // Checked before appending and against the bytes really read, so text never outgrows the
    // limit; a file of exactly that size is still accepted.
    if (text.size() + static_cast<size_t>(n) > kMaxTokenFileSize) {
      return Fail(Error::New("read %s: larger than %d bytes", path, kMaxTokenFileSize));
    }
    text.append(buf, static_cast<size_t>(n));
  }
  return ParseTokens(text);
}

Result<std::string> NewToken() {
  uint8_t raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return Fail(Error::Msg("random generator failed"));
  return Format("%x", std::span<const uint8_t>(raw, sizeof raw));
}

Result<std::vector<std::string>> AppendTokens(const std::string& path, size_t count) {
  std::vector<std::string> tokens;
  std::string lines;
  // All tokens exist before the file is opened, so a failing generator leaves it untouched.
  for (size_t i = 0; i < count; i++) {
    auto token = NewToken();
    if (!token) return Fail(token.error());
    lines += *token + "\n";
    tokens.push_back(std::move(*token));
  }
  // Read access is needed for the pread of the last byte below.
  Fd fd(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(Errno("open", path, errno));
  if (Error err = Lock(fd.get(), LOCK_EX, path)) return Fail(err);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return Fail(Errno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("write %s: not a regular file", path));
  // A last line without its newline would otherwise run into the first new token.
  if (st.st_size > 0) {
    char last = 0;
    if (::pread(fd.get(), &last, 1, st.st_size - 1) != 1) return Fail(Errno("read", path, errno));
    if (last != '\n') lines.insert(lines.begin(), '\n');
  }
  if (int err = WriteAll(fd.get(), lines)) return Fail(Errno("write", path, err));
  // Tokens are handed out only after the sync succeeds.
  if (::fsync(fd.get()) != 0) return Fail(Errno("sync", path, errno));
  return tokens;
}

}  // namespace moxel::signer
