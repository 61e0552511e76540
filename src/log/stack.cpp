#include "log/stack.h"

#include <backtrace.h>
#include <cxxabi.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "base/format.h"

namespace moxel::log {
namespace {

struct Frame {
  uintptr_t pc = 0;
  std::string function;
  std::string file;
  int line = 0;
};

struct Walk {
  backtrace_state* state = nullptr;
  std::vector<Frame> frames;
};

// Reading the debug information fails quietly: a frame then simply lacks what it could not get.
void IgnoreError(void*, const char*, int) {}

backtrace_state* State() {
  // Made once and kept: libbacktrace caches what it has read in the state, and the state is
  // safe to share between threads when created as threaded.
  static backtrace_state* state = backtrace_create_state(nullptr, 1, IgnoreError, nullptr);
  return state;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

void SymbolName(void* data, uintptr_t, const char* name, uintptr_t, uintptr_t) {
  if (name != nullptr) static_cast<Frame*>(data)->function = Demangle(name);
}

int OnFrame(void* data, uintptr_t pc, const char* file, int line, const char* function) {
  auto* walk = static_cast<Walk*>(data);
  // The outermost frame of a thread reports the all-ones address.
  if (pc == UINTPTR_MAX) return 0;
  Frame f;
  f.pc = pc;
  if (function != nullptr) {
    f.function = Demangle(function);
  } else {
    // No debug information for this code: the symbol table still names the function.
    backtrace_syminfo(walk->state, pc, SymbolName, IgnoreError, &f);
  }
  if (file != nullptr) {
    // Our sources are named relative to the build directory ("../src/..."): the part below
    // the source tree is what a reader looks for.
    f.file = std::filesystem::path(file).lexically_normal().string();
    while (f.file.starts_with("../")) f.file.erase(0, 3);
    f.line = line;
  }
  walk->frames.push_back(std::move(f));
  return 0;
}

// A function of the logger itself (inlined ones carry their plain name, so the file tells).
bool InLogger(const Frame& f) {
  return std::string_view(f.function).starts_with("moxel::log::") ||
         std::filesystem::path(f.file).parent_path().filename() == "log";
}

// The standard library's call plumbing (std::function, std::invoke) between two of our frames
// says nothing about the program.
bool InStandardLibrary(const Frame& f) { return f.file.starts_with("/usr/include/c++/"); }

// What lies outside main is the C library's start-up. main itself may be gone when its call
// was a tail call.
bool BelowMain(const Frame& f) {
  return f.function.starts_with("__libc_start") || f.function == "_start";
}

}  // namespace

std::string Demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  ReplaceAll(s, "std::__cxx11::basic_string<char, std::char_traits<char>, std::allocator<char> >",
             "std::string");
  ReplaceAll(s, "std::basic_string_view<char, std::char_traits<char> >", "std::string_view");
  ReplaceAll(s, "std::vector<std::string, std::allocator<std::string > >",
             "std::vector<std::string>");
  return s;
}


std::string StackTrace() {
  Walk walk;
  walk.state = State();
  if (walk.state == nullptr) return "";
  backtrace_full(walk.state, 0, OnFrame, IgnoreError, &walk);

  size_t first = 0;
  while (first < walk.frames.size() && InLogger(walk.frames[first])) first++;
  std::string out;
  for (size_t i = first; i < walk.frames.size(); i++) {
    const Frame& f = walk.frames[i];
    if (BelowMain(f)) break;
    if (InStandardLibrary(f)) continue;
    if (!out.empty()) out.push_back('\n');
    out += f.function.empty() ? Format("0x%x", static_cast<uint64_t>(f.pc)) : f.function;
    if (!f.file.empty()) out += Format("\n\t%s:%d", f.file, f.line);
    if (f.function == "main") break;
  }
  return out;
}

}  // namespace moxel::log
