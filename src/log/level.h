// Log levels, from lowest: debug, info, warn, error, dpanic, panic, fatal.
//
// AtomicLevel is a level shared by a logger and its children that may be read and changed from
// any thread while logging goes on.
#pragma once

#include <atomic>
#include <string>
#include <string_view>

#include "base/error.h"

namespace moxel::log {

enum class Level : int { Debug = -1, Info = 0, Warn, Error, DPanic, Panic, Fatal };

inline constexpr ErrorClass ErrLog{"log error"};

// "DEBUG", "INFO", ... as written in entries.
std::string_view LevelName(Level level);
// "debug", "info", ... as given to --log.level.
std::string LevelText(Level level);
// Parses a level name in any letter case; an unknown name is an error naming it.
Result<Level> ParseLevel(std::string_view text);

class AtomicLevel {
 public:
  explicit AtomicLevel(Level level = Level::Info) : level_(level) {}
  Level Get() const { return level_.load(std::memory_order_relaxed); }
  void Set(Level level) { level_.store(level, std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= Get(); }

 private:
  std::atomic<Level> level_;
};

}  // namespace moxel::log
