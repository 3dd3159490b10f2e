// An environment variable set or unset for the life of the object, and put back afterwards
// however the test ends (a failed ASSERT included).
#pragma once

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace fv::test {

class ScopedEnv {
 public:
  // A null `value` unsets the variable.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// `dir` followed by the current PATH, to put stand-ins in front of the real tools.
inline std::string path_starting_with(const std::filesystem::path& dir) {
  const char* path = std::getenv("PATH");
  return dir.string() + ":" + (path ? path : "");
}

}  // namespace fv::test
