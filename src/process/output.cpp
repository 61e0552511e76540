/*
 * Holds one output format for the whole process and turns bytes and times into report text. The
 * flag writes through Setting() into a function-local static, and Json() reads the same object, so
 * its answer is settled only once the command's settings have been resolved.
 */
#include "process/output.h"

#include <ctime>
#include <memory>
#include <string>

#include "base/format.h"
#include "flags/docs.h"

namespace moxel::process {
namespace {

struct OutputValue {
  std::string text{kOutputText};
  // A rejected value leaves the earlier one in place, so text is always one of the two constants.
  Error Set(std::string_view v) {
    if (v != kOutputText && v != kOutputJSON) {
      return Error::New("unknown output format %q (want text or json)", v);
    }
    text = v;
    return {};
  }
  std::string String() const { return text; }
  std::string Type() const { return "string"; }
};

OutputValue& Setting() {
  static OutputValue value;
  return value;
}

}  // namespace

void AddOutputFlag(flags::Command& cmd) {
  flags::Flag* f = cmd.Flags().Add(std::make_unique<flags::CustomValue<OutputValue>>(&Setting()),
                                   "output", "output format: text or json");
  f->annotations[std::string(flags::kValuesAnnotation)] = {std::string(kOutputText),
                                                           std::string(kOutputJSON)};
}

bool Json() { return Setting().text == kOutputJSON; }

std::string Hex(std::span<const uint8_t> bytes) { return Format("%x", bytes); }

std::string RFC3339(int64_t unix_seconds) {
  std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char date[64];
  size_t n = std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(date, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char sign = off < 0 ? '-' : '+';
  // The sign is removed before dividing so that neither part prints a minus: -12600 gives '-',
  // then 3 hours and 30 minutes, "-03:30".
  off = off < 0 ? -off : off;
  return out + Format("%s%02d:%02d", std::string(1, sign), off / 3600, off / 60 % 60);
}

}  // namespace moxel::process
