// The pieces of batch generation: the statistics, the progress interval, the tar file of one
// identity and the output directory into which a run places its archives.
//
// Archives are only ever added: a name that is taken is never written over, whether it was
// there before the run or another run (on this machine or another one sharing the directory)
// takes it meanwhile, and a name shows a whole archive or nothing, even if the run is killed.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "cli/tar_writer.h"
#include "crypto/key.h"
#include "crypto/secret.h"
#include "cui/screen.h"
#include "fpath/write.h"
#include "nodeid/node_id.h"

namespace moxel::cli {

// Archives saved per difficulty, 0 to 255 (higher difficulties count in the last slot).
using Histogram = std::array<std::atomic<uint32_t>, 256>;

// The table of the statistics: a row of difficulty and count for every difficulty saved,
// highest first, then the total, aligned in two columns under "Difficulty  Count".
std::string statsTable(const Histogram& histogram);
// The statistics as drawn: the title, then statsTable.
std::string statsText(const Histogram& histogram);
// Draws statsText, followed by note when there is one, on the screen as one update; fails
// once the screen is closed.
Error renderStats(cui::Screen& screen, const Histogram& histogram, std::string_view note = {});

// How often a run without a screen prints its progress line: every 5 seconds.
// Test knob: the environment variable MOXEL_TEST_PROGRESS_INTERVAL, a positive duration such as
// "100ms", sets another interval, so that tests need not wait for the lines; any other value
// leaves the 5 seconds.
Duration progressInterval();

// One member: its header (name, mode, size) and the bytes.
Error writeToTar(TarWriter& tar, std::string_view name, uint32_t mode,
                 std::span<const uint8_t> data);

// A self-signed CA of key (with node ID id) and an identity issued by it, as the ustar archive
// of ca.cert, ca.key, identity.cert and identity.key.
Result<crypto::SecretBytes> identityTar(const crypto::PrivateKey& key, const nodeid::NodeID& id);

// Writes identityTar as the new file path + ".tar" (permission 0600) with one write; fails,
// leaving it alone, when that file exists.
Error saveIdentityTar(const std::string& path, const crypto::PrivateKey& key,
                      const nodeid::NodeID& id);

// How writeNewFile stages the bytes before they get their name (fpath::NewFile): kAny takes an
// unnamed file where the file system offers one and a hidden ".gen-*.part" file elsewhere;
// kNamed always takes the latter.
using Staging = fpath::NewFile::Staging;

// Creates the file `name` in the directory dir with data (mode 0600, synced to disk). The data
// is written and synced under a temporary name first and only then linked under `name`, which
// fails instead of replacing a file. Answers false, leaving the directory as it was, when
// `name` is taken; an error when writing fails (nothing is left then either).
Result<bool> writeNewFile(const std::string& dir, const std::string& name,
                          std::span<const uint8_t> data, Staging staging = Staging::kAny);

// The output directory of a run. Archives are named "gen-%02d-%d.tar" (difficulty, number);
// the numbers start after the highest one present and rise by one per archive. When a name is
// taken meanwhile, the directory is looked at again and numbering goes on after the highest
// number then present. Place is safe from several threads at once.
class ArchiveDir {
 public:
  explicit ArchiveDir(std::string dir) : dir_(std::move(dir)) {}
  ArchiveDir(const ArchiveDir&) = delete;
  ArchiveDir& operator=(const ArchiveDir&) = delete;

  // Moves the next number past the highest number of the archive names in the directory.
  Error Scan();
  // Places data as a new archive of that difficulty under the next free number and returns its
  // path.
  Result<std::string> Place(unsigned difficulty, std::span<const uint8_t> data);

 private:
  std::string dir_;
  std::atomic<uint64_t> next_{1};
};

}  // namespace moxel::cli
