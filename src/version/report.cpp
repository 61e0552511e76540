#include "version/report.h"

#include <zlib.h>

namespace moxel::version {

namespace {
// 0001-01-01T00:00:00Z in Unix seconds: the time of a build that carries none.
constexpr int64_t kZeroTimeUnix = -62135596800;
}  // namespace

void Stats(const Info& info, const metrics::StatFunc& report) {
  const auto* bytes = reinterpret_cast<const Bytef*>(info.CommitHash.data());
  uLong crc = crc32(crc32(0L, Z_NULL, 0), bytes, static_cast<uInt>(info.CommitHash.size()));
  report("release", info.Release ? 1 : 0);
  report("timestamp",
         static_cast<double>(info.Timestamp ? info.Timestamp->time_since_epoch().count()
                                            : kZeroTimeUnix));
  report("commit", static_cast<double>(crc));
  report("major", static_cast<double>(info.Version.Major));
  report("minor", static_cast<double>(info.Version.Minor));
  report("patch", static_cast<double>(info.Version.Patch));
}

Result<node::NodeVersion> Proto(const Info& info) {
  node::NodeVersion pb;
  pb.set_version(info.Version.String());
  pb.set_commit_hash(info.CommitHash);
  pb.mutable_timestamp()->set_seconds(info.Timestamp ? info.Timestamp->time_since_epoch().count()
                                                     : kZeroTimeUnix);
  pb.set_release(info.Release);
  return pb;
}

}  // namespace moxel::version
