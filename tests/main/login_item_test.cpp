#include "src/main/login_item.h"

#include <gtest/gtest.h>

namespace fv {
namespace {

TEST(LaunchAgentPlist, MainnetHasExactlyLabelArgumentsAndRunAtLoad) {
  EXPECT_EQ(
      build_launch_agent_plist("com.example.fv", "/Applications/fv/ferrovantis-console", false),
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\"><dict><key>Label</key><string>com.example.fv</string>"
      "<key>ProgramArguments</key><array><string>/Applications/fv/ferrovantis-console"
      "</string><string>--background</string></array><key>RunAtLoad</key><true/></dict>"
      "</plist>\n");
}

TEST(LaunchAgentPlist, TestnetAddsTheNetworkVariable) {
  const std::string text = build_launch_agent_plist("l", "/x", true);
  EXPECT_NE(text.find("</array><key>EnvironmentVariables</key><dict><key>FERROVANTIS_NETWORK</key>"
                      "<string>testnet</string></dict><key>RunAtLoad</key>"),
            std::string::npos);
}

TEST(ExecutablePath, RefusesWhatWouldBreakTheXml) {
  EXPECT_TRUE(executable_path_usable("/usr/local/bin/ferrovantis-console"));
  EXPECT_TRUE(executable_path_usable("/Users/zoë/bin/fv"));
  for (const char* path : {"", "relative/fv", "/a&b", "/a<b", "/a>b", "/a\"b", "/a\nb", "/a\x7f",
                           "/a\xC2\x85"
                           "b"}) {
    EXPECT_FALSE(executable_path_usable(path)) << path;
  }
}

}  // namespace
}  // namespace fv
