#include "base/writer.h"

#include <unistd.h>

#include <cerrno>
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
  if (int err = WriteAll(fd_, data)) return Error::New("write: %s", std::strerror(err));
  return Error();
}

}  // namespace moxel
