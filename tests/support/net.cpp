/*
 * Finds out whether IPv6 loopback works by really binding a throwaway socket.
 */
#include "support/net.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace moxel::testing {

bool HasIPv6Loopback() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // Zeroing leaves the port at 0, so the kernel picks a free one.
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace moxel::testing
