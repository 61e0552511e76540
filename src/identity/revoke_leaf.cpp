// Revoking an identity's leaf: a new leaf and key, carrying the revocation of the old key.
#include <utility>

#include "extensions/extension.h"
#include "identity/mon.h"
#include "identity/records.h"
#include "metrics/timed.h"

namespace moxel::identity {

moxel::Error ManageableFullIdentity::Revoke() {
  return metrics::Timed(internal::Mon(), "ManageableFullIdentity.Revoke", [&]() -> moxel::Error {
    auto ext = extensions::NewRevocationExt(CA->Key, Identity->Leaf);
    if (!ext) return ext.error();
    auto fresh = CA->NewIdentity(std::span(&*ext, 1));
    if (!fresh) return fresh.error();
    Identity->Leaf = std::move(fresh->Leaf);
    Identity->Key = std::move(fresh->Key);
    return {};
  });
}

}  // namespace moxel::identity
