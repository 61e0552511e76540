// Error classes of keys, signatures and their encodings.
#pragma once

#include "base/error.h"

namespace moxel::crypto {

inline constexpr ErrorClass ErrUnsupportedKey{"unsupported key type"};
inline constexpr ErrorClass ErrSign{"unable to generate signature"};
inline constexpr ErrorClass ErrVerifySignature{"signature verification error"};
inline constexpr ErrorClass ErrParse{"unable to parse"};
inline constexpr ErrorClass ErrChainLength{"cert chain length error"};

}  // namespace moxel::crypto
