#pragma once
// What the benchmark helpers share.
#include <fstream>
#include <string>

namespace vendari::bench {

// A field of /proc/self/status in kB ("VmHWM", "VmRSS"); -1 when it is missing.
inline long status_kb(const std::string& field) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

}  // namespace vendari::bench
