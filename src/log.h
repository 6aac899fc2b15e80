#pragma once
// Log lines: standard error, one line each, tagged with the module by the
// caller ("[hotkey] …"). Never the token.
#include <cstdio>
#include <string>

namespace kalvora {

// Any thread: the line goes out in one write, so lines from threads never
// interleave.
inline void log_line(std::string line) {
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
}

}  // namespace kalvora
