// The arithmetic and hashing a search worker runs, chosen from what the CPU can do.
//
//   ifma      eight walks side by side in AVX-512 IFMA registers, hashed 32 at a time in AVX-512
//   avx512    one walk in 64-bit limbs, hashed 32 at a time in AVX-512
//   sha       one walk in 64-bit limbs, hashed one at a time with the SHA extensions
//   portable  one walk in 64-bit limbs, hashed one at a time in plain C++
//
// Every path finds the same keys from the same walks; they differ in speed only. A search takes
// the fastest path this CPU runs, unless the environment variable MOXEL_SEARCH_PATH names one,
// so that each can be measured and tested on one machine. The CPU's features are detected once;
// the variable is read each time a path is chosen. Thread-safe.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace moxel::crypto::p256 {

enum class SearchPath { kIfma, kAvx512, kSha, kPortable };

inline constexpr const char* kSearchPathVariable = "MOXEL_SEARCH_PATH";

// The path's name as the variable spells it.
std::string_view SearchPathName(SearchPath path);
// The path of that name, if any.
std::optional<SearchPath> SearchPathFromName(std::string_view name);

// Whether this CPU runs the path.
bool SearchPathAvailable(SearchPath path);
// The paths this CPU runs, fastest first; portable is always among them.
std::vector<SearchPath> AvailableSearchPaths();

// The path a search takes: the one MOXEL_SEARCH_PATH names when it is set and not empty, else
// the fastest available. A name that is no path, or a path this CPU lacks, is an ErrP256 error
// marked ErrBadSetting that says which.
Result<SearchPath> ChosenSearchPath();

}  // namespace moxel::crypto::p256
