// A vault file swapped under the open vault while a request saves or deletes it, as a sync tool
// brings its copy: another valid vault is renamed over the vault path at a random moment 0–20 ms
// after the request was sent. For add, remove and delete it counts how often the other vault was
// written over or deleted, for each console named on the command line. The consoles take turns in
// blocks within one run, so a busy machine weighs on them alike.
//
//   vault_swap_bench [--tries N] [--block N] [--seed N] NAME=CONSOLE [NAME=CONSOLE ...]
//
// Every console listens on 127.0.0.1:8064: run it in a network namespace of its own,
//   unshare -n sh -c 'ip link set lo up && vault_swap_bench main=... this=...'
// The vault files are made here with the lowest key settings a vault may have, so that the
// unlock before every try stays short; their format is the one every console reads.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/run_command.h"
#include "src/apivault/vault_key.h"
#include "src/apivault/vault_store.h"
#include "src/base/decimal.h"
#include "src/base/random.h"
#include "src/base/unique_fd.h"
#include "src/base/write_all.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kOurPass = "the bench vault passphrase";
constexpr const char* kTheirPass = "another vault's passphrase";
constexpr std::chrono::microseconds kLatestSwap{20000};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Written beside the target and renamed over it, as a sync tool does.
bool put_file(const fs::path& path, const std::string& bytes, const char* suffix) {
  const fs::path beside = path.string() + suffix;
  {
    std::ofstream out(beside, std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) return false;
  }
  return ::rename(beside.c_str(), path.c_str()) == 0;
}

// A vault file with the lowest key settings a vault may have.
std::optional<std::string> make_vault_file(const fs::path& path, const char* passphrase,
                                           std::vector<std::pair<const char*, const char*>> keys) {
  fv::VaultHeader header;
  header.m_kib = 19456;
  header.t = 1;
  header.p = 1;
  if (!fv::fill_random(header.salt)) return std::nullopt;
  auto key = fv::derive_vault_key(passphrase, header, std::nullopt);
  if (!key) return std::nullopt;
  fv::UnlockedVault vault{{}, header, std::move(*key), std::nullopt};
  for (const auto& [label, secret] : keys) {
    vault.entries.push_back(fv::VaultEntry{label, "Other", fv::SecretString(secret)});
  }
  if (!fv::save_vault_to(path, vault)) return std::nullopt;
  return read_file(path);
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body;
  for (const auto& [name, value] : fields) {
    if (!body.empty()) body += '&';
    body += name + '=';
    for (unsigned char c : value) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
        body += static_cast<char>(c);
      } else {
        char escaped[4];
        std::snprintf(escaped, sizeof escaped, "%%%02X", c);
        body += escaped;
      }
    }
  }
  return body;
}

fv::UniqueFd connect_console() {
  fv::UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(8064);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (!socket || ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address)) {
    return fv::UniqueFd();
  }
  return socket;
}

std::string request_text(const std::string& method, const std::string& path,
                         const std::string& token, const std::string& body) {
  std::string text = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:8064\r\n";
  if (method == "POST") {
    text += "Content-Type: application/x-www-form-urlencoded\r\nX-FV-Token: " + token +
            "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  }
  return text + "\r\n" + body;
}

// The reply's body, once the console has closed the connection; none without a reply.
std::optional<std::string> read_reply(int socket) {
  std::string reply;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::recv(socket, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  const std::size_t head_end = reply.find("\r\n\r\n");
  if (head_end == std::string::npos) return std::nullopt;
  return reply.substr(head_end + 4);
}

std::optional<std::string> exchange(const std::string& text) {
  const fv::UniqueFd socket = connect_console();
  if (!socket || !fv::send_all(socket.get(), text)) return std::nullopt;
  return read_reply(socket.get());
}

struct Console {
  std::string name;
  std::string binary;
  fs::path home;
  pid_t pid = -1;
  std::string token;
};

bool start_console(Console& console, const fs::path& log) {
  std::vector<std::string> env_text = {"HOME=" + console.home.string()};
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).starts_with("HOME=")) continue;
    env_text.emplace_back(*e);
  }
  std::vector<char*> env;
  for (std::string& e : env_text) env.push_back(e.data());
  env.push_back(nullptr);
  std::string background = "--background";
  char* argv[] = {console.binary.data(), background.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  const int rc =
      ::posix_spawn(&console.pid, console.binary.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  const std::string marker = "window.FV_TOKEN=\"";
  for (int i = 0; i < 1500; ++i) {
    const auto page = exchange(request_text("GET", "/", "", ""));
    const std::size_t at = page ? page->find(marker) : std::string::npos;
    if (at != std::string::npos) {
      console.token = page->substr(at + marker.size(), 32);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void stop_console(Console& console) {
  if (console.pid <= 0) return;
  ::kill(console.pid, SIGKILL);
  int status = 0;
  ::waitpid(console.pid, &status, 0);
  console.pid = -1;
}

enum class Action { kAdd, kRemove, kDelete };
constexpr Action kActions[] = {Action::kAdd, Action::kRemove, Action::kDelete};

const char* action_name(Action action) {
  switch (action) {
    case Action::kAdd:
      return "add";
    case Action::kRemove:
      return "remove";
    case Action::kDelete:
      return "delete";
  }
  return "?";
}

struct Tally {
  int tries = 0;
  int written_over = 0;  // the other vault's file was replaced by this vault's
  int deleted = 0;       // the other vault's file was removed
  int refused = 0;       // the console answered that the file changed
  int failed = 0;        // the try could not be set up (unlock refused, no reply)
  int swapped_before_reply = 0;
  std::vector<double> reply_ms;
};

struct Files {
  std::string ours;
  std::string theirs;
};

// One try: the vault opened from our file, the request sent, the other vault renamed over the
// path `delay` after it, and then what stands at the path.
void one_try(const Console& console, Action action, const Files& files,
             std::chrono::microseconds delay, Tally& tally) {
  const fs::path path = console.home / ".config" / "ferrovantis" / "apikey-vault.fvv";
  ++tally.tries;
  const auto post = [&](const std::string& route, const std::string& body) {
    return request_text("POST", route, console.token, body);
  };
  const auto unlocked = put_file(path, files.ours, ".restore")
                            ? exchange(post("/apivault/unlock", form_encode({{"pass", kOurPass}})))
                            : std::nullopt;
  if (!unlocked || unlocked->find("\"unlocked\":true") == std::string::npos) {
    ++tally.failed;
    return;
  }
  std::string text;
  if (action == Action::kAdd) {
    text =
        post("/apivault/add",
             form_encode({{"label", "new key"}, {"provider", "Other"}, {"secret", "n-1234567"}}));
  } else if (action == Action::kRemove) {
    text = post("/apivault/remove", form_encode({{"label", "A key"}}));
  } else {
    text = post("/apivault/delete", form_encode({{"confirm", "DELETE"}}));
  }
  const fs::path sync_copy = path.string() + ".sync";
  {
    std::ofstream out(sync_copy, std::ios::binary | std::ios::trunc);
    out << files.theirs;
  }
  const fv::UniqueFd socket = connect_console();
  if (!socket || !fv::send_all(socket.get(), text)) {
    ++tally.failed;
    return;
  }
  const Clock::time_point sent = Clock::now();
  Clock::time_point swapped;
  std::thread sync_tool([&] {
    std::this_thread::sleep_until(sent + delay);
    ::rename(sync_copy.c_str(), path.c_str());
    swapped = Clock::now();
  });
  const auto reply = read_reply(socket.get());
  const Clock::time_point replied = Clock::now();
  sync_tool.join();
  tally.reply_ms.push_back(std::chrono::duration<double, std::milli>(replied - sent).count());
  if (swapped < replied) ++tally.swapped_before_reply;
  if (!reply) {
    ++tally.failed;
    return;
  }
  if (reply->find("changed on disk") != std::string::npos) ++tally.refused;
  std::error_code gone;
  if (!fs::exists(fs::symlink_status(path, gone))) {
    ++tally.deleted;
  } else if (read_file(path) != files.theirs) {
    ++tally.written_over;
  }
}

int usage() {
  std::fprintf(stderr,
               "usage: vault_swap_bench [--tries N] [--block N] [--seed N] NAME=CONSOLE "
               "[NAME=CONSOLE ...]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  ::signal(SIGPIPE, SIG_IGN);
  std::uint64_t tries = 150;
  std::uint64_t block = 25;
  std::uint64_t seed = std::random_device{}();
  std::vector<Console> consoles;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    std::uint64_t* number = arg == "--tries"   ? &tries
                            : arg == "--block" ? &block
                            : arg == "--seed"  ? &seed
                                               : nullptr;
    if (number) {
      const auto value = i + 1 < argc ? fv::parse_u64(argv[++i]) : fv::parse_u64("");
      if (!value) return usage();
      *number = *value;
      continue;
    }
    const std::size_t eq = arg.find('=');
    if (eq == std::string::npos || eq == 0) return usage();
    Console console;
    console.name = arg.substr(0, eq);
    console.binary = fs::absolute(arg.substr(eq + 1)).string();
    consoles.push_back(std::move(console));
  }
  if (consoles.empty() || tries == 0 || block == 0) return usage();

  char root_template[] = "/tmp/fv-vault-swap-XXXXXX";
  if (::mkdtemp(root_template) == nullptr) return 1;
  const fs::path root = root_template;
  Files files;
  const auto ours = make_vault_file(root / "ours.fvv", kOurPass, {{"A key", "a-1234567"}});
  const auto theirs = make_vault_file(root / "theirs.fvv", kTheirPass, {{"B key", "b-1234567"}});
  if (!ours || !theirs) {
    std::fprintf(stderr, "the vault files could not be made\n");
    return 1;
  }
  files = {*ours, *theirs};
  for (Console& console : consoles) {
    console.home = root / console.name / "home";
    fs::create_directories(console.home / ".config" / "ferrovantis");
    fs::permissions(console.home / ".config" / "ferrovantis", fs::perms::owner_all);
    // No update check: nothing of the run goes out.
    const fs::path data = console.home / "Library" / "Application Support" / "ferrovantis";
    fs::create_directories(data);
    std::ofstream(data / "no-update-check").flush();
  }

  std::mt19937_64 random(seed);
  std::uniform_int_distribution<long> moment(0, kLatestSwap.count());
  std::map<std::pair<int, std::string>, Tally> tallies;
  std::printf("%llu tries per action and console, in blocks of %llu; seed %llu\n",
              static_cast<unsigned long long>(tries), static_cast<unsigned long long>(block),
              static_cast<unsigned long long>(seed));
  for (std::uint64_t done = 0; done < tries; done += block) {
    const std::uint64_t now = std::min(block, tries - done);
    for (Console& console : consoles) {
      if (!start_console(console, root / (console.name + ".log"))) {
        std::fprintf(stderr, "%s did not start (see %s)\n", console.name.c_str(),
                     (root / (console.name + ".log")).c_str());
        stop_console(console);
        return 1;
      }
      for (Action action : kActions) {
        Tally& tally = tallies[{static_cast<int>(action), console.name}];
        for (std::uint64_t i = 0; i < now; ++i) {
          one_try(console, action, files, std::chrono::microseconds(moment(random)), tally);
        }
      }
      stop_console(console);
    }
  }

  std::printf("%-7s %-10s %6s %13s %8s %8s %7s %15s %16s\n", "action", "console", "tries",
              "written over", "deleted", "refused", "failed", "swapped before", "median reply");
  for (Action action : kActions) {
    for (const Console& console : consoles) {
      const Tally& t = tallies[{static_cast<int>(action), console.name}];
      std::printf("%-7s %-10s %6d %13d %8d %8d %7d %15d %13.2f ms\n", action_name(action),
                  console.name.c_str(), t.tries, t.written_over, t.deleted, t.refused, t.failed,
                  t.swapped_before_reply, fv::bench::median(t.reply_ms));
    }
  }
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}
