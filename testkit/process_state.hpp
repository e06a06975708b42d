#pragma once
#include <fstream>
#include <iterator>
#include <string>

#include <sys/types.h>

namespace vendari::testkit {

// Whether process `pid` still runs. A zombie has ended and only waits to be collected, by its
// parent or, for an orphan, by whoever adopted it.
inline bool process_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The state follows the name, which is in parentheses and may hold anything.
  const auto end_of_name = text.rfind(')');
  if (end_of_name == std::string::npos || end_of_name + 2 >= text.size()) return false;
  const char state = text[end_of_name + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace vendari::testkit
