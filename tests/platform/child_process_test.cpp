#include <gtest/gtest.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>

#include "src/platform/child_process.h"

namespace fv {
namespace {

TEST(RunAndWait, WaitsForTheProgramAndPassesArgumentsVerbatim) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("fv-run-and-wait-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // One argument with a space and a shell character: no shell may split or expand it.
  const auto target = dir / "a file; $HOME";
  ASSERT_TRUE(run_and_wait("touch", {target.string()}));
  EXPECT_TRUE(std::filesystem::exists(target));  // the child has ended before the return
  EXPECT_TRUE(run_and_wait("false", {}));        // its exit status is not looked at
  std::filesystem::remove_all(dir);
}

TEST(RunAndWait, ReportsAProgramThatCannotStart) {
  EXPECT_FALSE(run_and_wait("fv-no-such-program-anywhere", {"-echo"}));
}

}  // namespace
}  // namespace fv
