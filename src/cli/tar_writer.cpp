#include "cli/tar_writer.h"

#include <array>
#include <cstring>

namespace moxel::cli {

namespace {

constexpr size_t kBlock = 512;

// Writes v as zero-padded octal filling the field but its last byte, which stays NUL.
bool PutOctal(char* field, size_t len, uint64_t v) {
  for (size_t i = len - 1; i-- > 0;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
  return v == 0;
}

}  // namespace

Error TarWriter::FinishMember() {
  if (remaining_ != 0) return ErrTar.New("missed writing %d bytes", remaining_);
  if (size_t tail = written_ % kBlock; tail != 0) out_.insert(out_.end(), kBlock - tail, 0);
  written_ = 0;
  return {};
}

Error TarWriter::WriteHeader(std::string_view name, uint32_t mode, uint64_t size) {
  if (closed_) return ErrTar.Msg("write after close");
  if (Error err = FinishMember()) return err;
  if (name.empty() || name.size() > 100) return ErrTar.New("name does not fit a header: %q", name);
  if (mode > 07777) return ErrTar.New("invalid mode %o", mode);

  std::array<char, kBlock> h{};
  std::memcpy(h.data(), name.data(), name.size());
  PutOctal(&h[100], 8, mode);
  PutOctal(&h[108], 8, 0);  // uid
  PutOctal(&h[116], 8, 0);  // gid
  if (!PutOctal(&h[124], 12, size)) return ErrTar.New("member too large: %d bytes", size);
  PutOctal(&h[136], 12, 0);  // mtime
  h[156] = '0';              // regular file
  std::memcpy(&h[257],
              "ustar\0"
              "00",
              8);
  PutOctal(&h[329], 8, 0);  // devmajor
  PutOctal(&h[337], 8, 0);  // devminor
  // The checksum counts its own field as blanks and is written as six octal digits, NUL, blank.
  std::memset(&h[148], ' ', 8);
  unsigned sum = 0;
  for (char c : h) sum += static_cast<unsigned char>(c);
  PutOctal(&h[148], 7, sum);
  h[155] = ' ';

  out_.insert(out_.end(), h.begin(), h.end());
  remaining_ = size;
  return {};
}

Error TarWriter::Write(std::span<const uint8_t> data) {
  if (closed_) return ErrTar.Msg("write after close");
  if (data.size() > remaining_) return ErrTar.Msg("write too long");
  out_.insert(out_.end(), data.begin(), data.end());
  remaining_ -= data.size();
  written_ += data.size();
  return {};
}

Error TarWriter::Close() {
  if (closed_) return {};
  if (Error err = FinishMember()) return err;
  closed_ = true;
  out_.insert(out_.end(), 2 * kBlock, 0);
  return {};
}

}  // namespace moxel::cli
