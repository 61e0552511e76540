#include "base/writer.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace moxel {

Error FdWriter::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New("write: %s", std::strerror(errno));
    }
    data = data.subspan(static_cast<size_t>(n));
  }
  return Error();
}

}  // namespace moxel
