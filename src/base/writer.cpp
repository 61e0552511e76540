#include "base/writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace moxel {

int WriteAll(int fd, std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return 0;
}

Error FdWriter::Write(std::span<const uint8_t> data) {
  if (ctx_ == nullptr) {
    if (int err = WriteAll(fd_, data)) return Error::New("write: %s", std::strerror(err));
    return Error();
  }
  // Bound by the context: each write waits until poll calls the descriptor writable and takes
  // no more than a pipe accepts at once then, so that no single write blocks for long.
  while (!data.empty()) {
    while (true) {
      if (Error err = ctx_->Err()) return err;
      struct pollfd p {};
      p.fd = fd_;
      p.events = POLLOUT;
      int r = ::poll(&p, 1, 100);
      if (r > 0 || (r < 0 && errno != EINTR)) break;  // ready, or let write say what is wrong
    }
    ssize_t n = ::write(fd_, data.data(), std::min(data.size(), size_t{PIPE_BUF}));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: %s", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace moxel
