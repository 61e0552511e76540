// Small helpers for tests that run other programs and read the files they leave.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace moxel::testing {

// Runs a command through /bin/sh and returns what it wrote to standard output.
inline std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

// The whole content of a file; empty when it cannot be read.
inline std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// s as one word for /bin/sh, whatever it contains.
inline std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// How a program run by RunCapturing ended: its exit status (-1 when a signal ended it) and what
// it wrote.
struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs a command through /bin/sh in dir, its standard output and error going to out.txt and
// err.txt there, which are read back.
inline Outcome RunCapturing(const std::filesystem::path& dir, const std::string& cmd) {
  int rc = std::system(("cd " + ShellQuote(dir) + " && (" + cmd + ") >out.txt 2>err.txt").c_str());
  Outcome o;
  o.status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  o.out = ReadFile(dir / "out.txt");
  o.err = ReadFile(dir / "err.txt");
  return o;
}

}  // namespace moxel::testing
