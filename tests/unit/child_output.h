#pragma once
// A helper process of a test whose standard output the test reads.
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace kalvora::testing {

struct ChildOutput {
  pid_t pid = -1;
  FILE* out = nullptr;  // its standard output; the caller closes it
};

inline ChildOutput spawn_reading(std::vector<std::string> argv) {
  ChildOutput child;
  int out[2];
  if (pipe(out) != 0) return child;
  child.pid = fork();
  if (child.pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    std::vector<char*> raw;
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    _exit(127);
  }
  close(out[1]);
  child.out = fdopen(out[0], "r");
  return child;
}

}  // namespace kalvora::testing
