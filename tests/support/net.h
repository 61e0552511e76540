// Network facts of the machine the tests run on.
#pragma once

namespace moxel::testing {

// Whether a TCP socket can be bound to the IPv6 loopback address ::1 (containers often have
// IPv6 switched off); tests of IPv6 addresses skip with a clear message when not.
bool HasIPv6Loopback();

}  // namespace moxel::testing
