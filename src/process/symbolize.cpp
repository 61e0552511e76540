/*
 * Maps a code address to a demangled function name. The first lookup maps the program's ELF file,
 * copies its function symbols into a sorted vector and unmaps it; later lookups are binary
 * searches of that vector, which no longer changes and so needs no lock. An address it does not
 * cover goes to the dynamic linker, which is also the fallback when the file cannot be read or
 * parsed.
 */
#include "process/symbolize.h"

#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "log/stack.h"

namespace moxel::process {

namespace {

struct Symbol {
  uintptr_t start;
  uintptr_t size;
  std::string name;
};

// Function symbols of the running program, at their run-time addresses, sorted by address.
class ProgramSymbols {
 public:
  ProgramSymbols() { Load(); }
  // upper_bound finds the first symbol that starts after the address, so the one before it is the
  // only candidate. With a symbol at 0x1000 of size 0x20 and the next at 0x1040, 0x1010 matches
  // the first and 0x1030 falls in the gap and gives nullptr. A symbol of size 0 counts as one
  // byte, so it matches its start address only.
  const Symbol* Find(uintptr_t a) const {
    auto it = std::upper_bound(syms_.begin(), syms_.end(), a,
                               [](uintptr_t x, const Symbol& s) { return x < s.start; });
    if (it == syms_.begin()) return nullptr;
    --it;
    return a < it->start + std::max<uintptr_t>(it->size, 1) ? &*it : nullptr;
  }

 private:
  void Load() {
    int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    // Parse copies the ELF header without a length check of its own, so a shorter file must be
    // turned away here.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(sizeof(Elf64_Ehdr))) {
      ::close(fd);
      return;
    }
    size_t len = static_cast<size_t>(st.st_size);
    void* map = ::mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    if (map == MAP_FAILED) return;
    Parse(static_cast<const unsigned char*>(map), len, LoadBias());
    ::munmap(map, len);
    std::sort(syms_.begin(), syms_.end(),
              [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  // The distance between the addresses in the file and those in memory: 0 for a program linked at
  // a fixed address, otherwise chosen at load time.
  static uintptr_t LoadBias() {
    uintptr_t bias = 0;
    // The first object the dynamic linker reports is the program itself.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          *static_cast<uintptr_t*>(data) = info->dlpi_addr;
          // A non-zero result ends the iteration, so later libraries cannot overwrite the bias.
          return 1;
        },
        &bias);
    return bias;
  }

  // Reads the symbol table (or, in a stripped program, the dynamic one). Every offset is checked
  // against the file size before use.
  void Parse(const unsigned char* p, size_t len, uintptr_t bias) {
    Elf64_Ehdr eh;
    std::memcpy(&eh, p, sizeof eh);
    if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return;
    // The offset is compared first so that the subtraction cannot wrap, and dividing the remaining
    // length avoids a product that could overflow. The section checks below follow the same order.
    if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > len ||
        eh.e_shnum > (len - eh.e_shoff) / sizeof(Elf64_Shdr)) {
      return;
    }
    auto section = [&](size_t i) {
      Elf64_Shdr sh;
      std::memcpy(&sh, p + eh.e_shoff + i * sizeof(Elf64_Shdr), sizeof sh);
      return sh;
    };
    for (uint32_t want : {SHT_SYMTAB, SHT_DYNSYM}) {
      for (size_t i = 0; i < eh.e_shnum; ++i) {
        Elf64_Shdr sh = section(i);
        if (sh.sh_type != want || sh.sh_link >= eh.e_shnum) continue;
        Elf64_Shdr strs = section(sh.sh_link);
        if (sh.sh_offset > len || sh.sh_size > len - sh.sh_offset || strs.sh_offset > len ||
            strs.sh_size > len - strs.sh_offset) {
          continue;
        }
        std::string_view names(reinterpret_cast<const char*>(p + strs.sh_offset), strs.sh_size);
        for (size_t off = 0; off + sizeof(Elf64_Sym) <= sh.sh_size; off += sizeof(Elf64_Sym)) {
          Elf64_Sym sym;
          std::memcpy(&sym, p + sh.sh_offset + off, sizeof sym);
          // A function imported from a library has value 0 here and no code in this program, so it
          // is skipped.
          if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 ||
              sym.st_name >= names.size()) {
            continue;
          }
          std::string_view name = names.substr(sym.st_name);
          // Without a terminating zero, find gives npos and the name ends with the string table.
          name = name.substr(0, name.find('\0'));
          syms_.push_back(Symbol{bias + sym.st_value, sym.st_size, std::string(name)});
        }
      }
      // The dynamic table is read only if the full one gave no functions, which also avoids
      // listing exported functions twice.
      if (!syms_.empty()) return;
    }
  }

  std::vector<Symbol> syms_;
};

}  // namespace

std::optional<std::string> Symbolize(uintptr_t address) {
  static const ProgramSymbols* program = new ProgramSymbols();
  if (const Symbol* s = program->Find(address)) return log::Demangle(s->name.c_str());
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(address), &info) != 0 && info.dli_sname != nullptr) {
    return log::Demangle(info.dli_sname);
  }
  return std::nullopt;
}

}  // namespace moxel::process
