// The pieces of batch generation: the statistics screen and the tar file of one identity.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/tar_writer.h"
#include "crypto/key.h"
#include "cui/screen.h"
#include "nodeid/node_id.h"

namespace moxel::cli {

// Keys found per difficulty, 0 to 255 (higher difficulties count in the last slot).
using Histogram = std::array<std::atomic<uint32_t>, 256>;

// The statistics as drawn: the title, then a table of difficulty and count for every
// difficulty found, highest first, and the total.
std::string statsText(const Histogram& histogram);
// Draws statsText on the screen as one update; fails once the screen is closed.
Error renderStats(cui::Screen& screen, const Histogram& histogram);

// One member: its header (name, mode, size) and the bytes.
Error writeToTar(TarWriter& tar, std::string_view name, uint32_t mode,
                 std::span<const uint8_t> data);

// Makes a self-signed CA of key (with node ID id) and an identity issued by it, and writes them
// as ca.cert, ca.key, identity.cert and identity.key into the ustar file path + ".tar"
// (permission 0600, replacing any file there) with one write.
Error saveIdentityTar(const std::string& path, const crypto::PrivateKey& key,
                      const nodeid::NodeID& id);

}  // namespace moxel::cli
