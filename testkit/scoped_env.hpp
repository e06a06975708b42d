#pragma once
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace vendari::testkit {

// Sets (or, given nothing, removes) an environment variable for its own lifetime and puts the
// earlier value back when it goes, also when an assertion ends the test early. `after_change`
// runs after both changes, for a library that caches the variable (::tzset for TZ).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value,
            std::function<void()> after_change = {})
      : name_(std::move(name)), after_change_(std::move(after_change)) {
    if (const char* earlier = std::getenv(name_.c_str())) earlier_ = earlier;
    assign(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { assign(earlier_); }

 private:
  void assign(const std::optional<std::string>& value) {
    if (value)
      ::setenv(name_.c_str(), value->c_str(), 1);
    else
      ::unsetenv(name_.c_str());
    if (after_change_) after_change_();
  }

  std::string name_;
  std::function<void()> after_change_;
  std::optional<std::string> earlier_;
};

}  // namespace vendari::testkit
