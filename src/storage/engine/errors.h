// Error classes of the store engine.
//
// Every failure the engine reports belongs to one of these classes; callers test the class with
// Is(), never the text. Classes whose text carries a system error ("file sync error: ...") are
// made with New("%s", reason) and print as "<class>: <reason>".
#pragma once

#include "base/error.h"

namespace moxel::storage::engine {

// Meta record checks.
inline constexpr ErrorClass ErrInvalid{"invalid database"};
inline constexpr ErrorClass ErrVersionMismatch{"version mismatch"};
inline constexpr ErrorClass ErrChecksum{"checksum error"};
inline constexpr ErrorClass ErrFileSizeTooSmall{"file size too small"};

// Opening and state.
inline constexpr ErrorClass ErrTimeout{"timeout"};
inline constexpr ErrorClass ErrDatabaseNotOpen{"database not open"};
inline constexpr ErrorClass ErrDatabaseReadOnly{"database is in read-only mode"};

// Transactions.
inline constexpr ErrorClass ErrTxClosed{"tx closed"};
inline constexpr ErrorClass ErrTxNotWritable{"tx not writable"};

// Buckets and keys.
inline constexpr ErrorClass ErrBucketNotFound{"bucket not found"};
inline constexpr ErrorClass ErrBucketExists{"bucket already exists"};
inline constexpr ErrorClass ErrBucketNameRequired{"bucket name required"};
inline constexpr ErrorClass ErrKeyRequired{"key required"};
inline constexpr ErrorClass ErrKeyTooLarge{"key too large"};
inline constexpr ErrorClass ErrValueTooLarge{"value too large"};
inline constexpr ErrorClass ErrIncompatibleValue{"incompatible value"};

// Mapping and file operations; all but ErrMmapTooLarge carry the system error's text.
inline constexpr ErrorClass ErrMmapTooLarge{"mmap too large"};
inline constexpr ErrorClass ErrMmapStat{"mmap stat error"};
inline constexpr ErrorClass ErrMmapAllocate{"mmap allocate error"};
inline constexpr ErrorClass ErrFileSync{"file sync error"};
inline constexpr ErrorClass ErrFileClose{"db file close"};
inline constexpr ErrorClass ErrTruncate{"truncate"};

// Damage that the meta checks cannot see: a page of the wrong type where a branch or leaf is
// expected, a page id at or past the high-water mark, an element that runs off its page, a tree
// deeper than any valid file can hold. The message says which page and what was wrong.
inline constexpr ErrorClass ErrCorrupt{"database corrupt"};

// Buckets nested deeper than this engine follows (kMaxNesting below the root bucket): a file
// that holds them is not damaged, only beyond this engine's limit.
inline constexpr int kMaxNesting = 64;
inline constexpr ErrorClass ErrNestingTooDeep{"buckets nested too deeply"};

// A commit failed while its meta page was being written or synchronised, so the file may hold
// either state; writing on could reuse pages that the newer one still needs. Writes fail with
// this until the database is opened again, which finds out which state the file holds.
inline constexpr ErrorClass ErrNeedsReopen{"database needs reopening"};

}  // namespace moxel::storage::engine
