#include "base/writer.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace moxel {

Error FdWriter::Write(std::span<const uint8_t> data) {
  // With a context, pieces no larger than what a pipe takes at once when poll calls it
  // writable, so that no write blocks for long.
  const size_t piece = ctx_ != nullptr ? PIPE_BUF : data.size();
  while (!data.empty()) {
    if (ctx_ != nullptr) {
      while (true) {
        if (Error err = ctx_->Err()) return err;
        struct pollfd p {};
        p.fd = fd_;
        p.events = POLLOUT;
        int r = ::poll(&p, 1, 100);
        if (r > 0 || (r < 0 && errno != EINTR)) break;  // ready, or let write say what is wrong
      }
    }
    ssize_t n = ::write(fd_, data.data(), std::min(data.size(), piece));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: %s", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace moxel
