/*
 * Checks what start at login writes and reports: the launch agent plist, the desktop entry, the
 * file each goes into, which executable paths are accepted, and the JSON reply. The builders take
 * their input as arguments and are compared as text, so those tests touch no environment. The file
 * locations depend on HOME and XDG_CONFIG_HOME, so those tests set both variables before they ask
 * for a path.
 */
#include "src/main/login_item.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "src/platform/launch_agent.h"
#include "tests/support/scoped_env.h"

namespace fv {
namespace {

TEST(LaunchAgentPlist, MainnetHasExactlyLabelArgumentsAndRunAtLoad) {
  // The whole text is compared, so an added key, a changed order or a lost final newline fails
  // here.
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
  // The search string runs from the end of the arguments to RunAtLoad, which pins the position of
  // the variable as well as its presence.
  EXPECT_NE(text.find("</array><key>EnvironmentVariables</key><dict><key>FERROVANTIS_NETWORK</key>"
                      "<string>testnet</string></dict><key>RunAtLoad</key>"),
            std::string::npos);
}

TEST(AutostartDesktopEntry, MainnetAndTestnet) {
  struct Case {
    bool testnet;
    const char* exec;
  };
  // The two cases differ in the Exec line alone: testnet puts env and the variable before the
  // quoted path, and --background stays outside the quotes.
  for (const Case& c : {
           Case{false, "Exec=\"/usr/local/bin/ferrovantis-console\" --background\n"},
           Case{true,
                "Exec=env FERROVANTIS_NETWORK=testnet \"/usr/local/bin/ferrovantis-console\" "
                "--background\n"},
       }) {
    EXPECT_EQ(build_autostart_desktop_entry("/usr/local/bin/ferrovantis-console", c.testnet),
              std::string("[Desktop Entry]\n"
                          "Type=Application\n"
                          "Name=Ferrovantis\n"
                          "Comment=Guards your XPR Network accounts\n") +
                  c.exec +
                  "Terminal=false\n"
                  "X-GNOME-Autostart-enabled=true\n")
        << c.testnet;
  }
}

// The Exec value is unquoted twice (string escapes, then the quoting rule) and field codes are
// expanded, so a path keeps its meaning only with each layer's escapes.
TEST(AutostartDesktopEntry, ExecutablePathIsQuotedForEveryLayer) {
  struct Case {
    const char* path;
    const char* exec;
  };
  // A dollar sign or backtick gets one backslash from the quoting rule, which the string escape
  // doubles to two. A backslash becomes two, then four. A percent sign is doubled so that %u is
  // not taken as a field code. Spaces, apostrophes and semicolons need only the surrounding
  // quotes.
  for (const Case& c : {
           Case{"/opt/my apps/fv", "Exec=\"/opt/my apps/fv\" --background\n"},
           Case{"/opt/$HOME/fv", "Exec=\"/opt/\\\\$HOME/fv\" --background\n"},
           Case{"/opt/`id`/fv", "Exec=\"/opt/\\\\`id\\\\`/fv\" --background\n"},
           Case{"/opt/a\\b/fv", "Exec=\"/opt/a\\\\\\\\b/fv\" --background\n"},
           Case{"/opt/100%u/fv", "Exec=\"/opt/100%%u/fv\" --background\n"},
           Case{"/opt/it's/fv;x", "Exec=\"/opt/it's/fv;x\" --background\n"},
       }) {
    const std::string text = build_autostart_desktop_entry(c.path, false);
    EXPECT_NE(text.find(c.exec), std::string::npos) << c.path << "\n" << text;
  }
}

TEST(AutostartDesktopEntry, LivesInTheXdgConfigFolder) {
  struct Case {
    const char* home;
    const char* config;
    std::optional<std::string> file;
  };
  // An XDG_CONFIG_HOME that is unset, empty or relative is passed over in favour of .config under
  // HOME. An absolute one wins, even without HOME. With neither usable there is no file at all.
  for (const Case& c : {
           Case{"/home/op", nullptr, "/home/op/.config/autostart/com.example.fv.desktop"},
           Case{"/home/op", "", "/home/op/.config/autostart/com.example.fv.desktop"},
           Case{"/home/op", "relative/cfg", "/home/op/.config/autostart/com.example.fv.desktop"},
           Case{"/home/op", "/cfg", "/cfg/autostart/com.example.fv.desktop"},
           Case{nullptr, "/cfg", "/cfg/autostart/com.example.fv.desktop"},
           Case{"", nullptr, std::nullopt},
           Case{nullptr, "relative", std::nullopt},
       }) {
    // A null pointer stands for an unset variable, which is a separate case from an empty one.
    test::ScopedEnv home("HOME", c.home);
    test::ScopedEnv config("XDG_CONFIG_HOME", c.config);
    const auto file = xdg_autostart_file("com.example.fv");
    EXPECT_EQ(file ? std::optional<std::string>(file->string()) : std::nullopt, c.file)
        << (c.home ? c.home : "(unset)") << " " << (c.config ? c.config : "(unset)");
  }
}

TEST(LoginItem, EachSystemWritesTheKindItReads) {
  test::ScopedEnv home("HOME", "/home/op");
  // Unset, so that a value from the environment running the tests cannot move the expected .config
  // path.
  test::ScopedEnv config("XDG_CONFIG_HOME", nullptr);
#ifdef __APPLE__
  EXPECT_EQ(login_item_file("l"), std::filesystem::path("/home/op/Library/LaunchAgents/l.plist"));
  EXPECT_EQ(build_login_item("l", "/x", true), build_launch_agent_plist("l", "/x", true));
#else
  EXPECT_EQ(login_item_file("l"), std::filesystem::path("/home/op/.config/autostart/l.desktop"));
  // The desktop entry builder takes no label: "l" shows up only in the file name.
  EXPECT_EQ(build_login_item("l", "/x", true), build_autostart_desktop_entry("/x", true));
#endif
}

TEST(ExecutablePath, RefusesWhatWouldBreakTheXml) {
  EXPECT_TRUE(executable_path_usable("/usr/local/bin/ferrovantis-console"));
  EXPECT_TRUE(executable_path_usable("/Users/zoë/bin/fv"));
  // Besides XML's special characters, control characters are refused: newline, 0x7F, and U+0085,
  // which is the two bytes C2 85. The last literal is split because the hex escape would otherwise
  // take in the "b" as another digit.
  for (const char* path : {"", "relative/fv", "/a&b", "/a<b", "/a>b", "/a\"b", "/a\nb", "/a\x7f",
                           "/a\xC2\x85"
                           "b"}) {
    EXPECT_FALSE(executable_path_usable(path)) << path;
  }
}

// Only while start at login is on does the reply name what a start at login goes without.
TEST(AutostartReply, NamesTheSettingsNotCarriedOnlyWhileOn) {
  const std::vector<std::string> none;
  const std::vector<std::string> two = {"FERROVANTIS_RPC", "FERROVANTIS_PIV_SLOT"};
  EXPECT_EQ(autostart_reply(true, none), R"({"ok":true,"on":true})");
  EXPECT_EQ(autostart_reply(false, none), R"({"ok":true,"on":false})");
  EXPECT_EQ(autostart_reply(false, two), R"({"ok":true,"on":false})");
  // The reply is compared as exact text: not_carried comes before ok and on, and the names keep
  // the order they were given in.
  EXPECT_EQ(autostart_reply(true, two),
            R"({"not_carried":["FERROVANTIS_RPC","FERROVANTIS_PIV_SLOT"],"ok":true,"on":true})");
}

}  // namespace
}  // namespace fv
