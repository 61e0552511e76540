// Address-to-symbol lookup for the profiler's symbol page.
//
// Symbolize finds the function that holds a code address of this process: in the program's own
// symbol table (read once from /proc/self/exe, so functions that are not exported are found too)
// or, for shared libraries, through the dynamic linker. Names are demangled. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace moxel::process {

std::optional<std::string> Symbolize(uintptr_t address);

}  // namespace moxel::process
