// HOME pointed into a fresh folder for the life of the object, and put back afterwards.
#pragma once

#include <filesystem>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fv::test {

class TempHome {
 public:
  TempHome() = default;
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;
  const std::filesystem::path& path() const { return dir_.path(); }

 private:
  TempDir dir_;
  ScopedEnv home_{"HOME", dir_.path().c_str()};
};

}  // namespace fv::test
