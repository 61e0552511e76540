// The calling thread's stack, as a log entry shows it.
//
// StackTrace names each frame's function, demangled, and its source file and line where the
// program carries debug information (a development build); a stripped program still gets the
// names of its symbol table. Inlined calls are frames of their own. The innermost frames that
// belong to the logger are left out, and the walk ends at main. Thread-safe; the first call
// reads the program's debug information, so it is meant for errors, not for every entry.
#pragma once

#include <string>

namespace moxel::log {

// One frame per entry, innermost first: the function on one line, then a tab and "file:line"
// on the next when known ("moxel::process::Exec(moxel::flags::Command&)\n\t/src/exec.cpp:42").
std::string StackTrace();

// The demangled form of a symbol name, with the standard text types under the names they are
// written with ("std::string", "std::string_view"); a name that is not mangled comes back as
// it is.
std::string Demangle(const char* name);

}  // namespace moxel::log
