// A notify-send stand-in on PATH that leaves one file per call holding its arguments.
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/scoped_env.h"
#include "tests/support/temp_dir.h"

namespace fv::test {

class NotifyStandIn {
 public:
  NotifyStandIn() {
    const std::filesystem::path script = dir_.path() / "notify-send";
    std::ofstream(script) << "#!/bin/sh\n"
                             "d=$(dirname \"$0\")\n"
                             "printf '%s\\n--\\n%s' \"$1\" \"$2\" > \"$d/tmp.$$\"\n"
                             "mv \"$d/tmp.$$\" \"$d/call.$$\"\n";
    ::chmod(script.c_str(), 0755);
  }
  NotifyStandIn(const NotifyStandIn&) = delete;
  NotifyStandIn& operator=(const NotifyStandIn&) = delete;

  // "{title}\n--\n{body}" of every call so far.
  std::vector<std::string> calls() const {
    std::vector<std::string> texts;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().rfind("call.", 0) == 0) {
        texts.push_back(read_text(entry.path()));
      }
    }
    return texts;
  }
  // Waits for `count` calls (the stand-in runs on its own); not a timing assertion.
  std::vector<std::string> wait_for_calls(std::size_t count) const {
    for (int i = 0; i < 1000 && calls().size() < count; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return calls();
  }

 private:
  TempDir dir_;
  ScopedEnv path_{"PATH", path_starting_with(dir_.path()).c_str()};
};

}  // namespace fv::test
