/*
 * Starts a Node fixture process that runs pcscd with virtual cards, and talks to the cards over
 * HTTP on the loopback interface. The constructor spawns the fixture, reads one JSON line from its
 * output and takes the socket name and the cards' control ports from it. Each control request
 * opens a new connection under a single deadline; a failed exchange is recorded as a test failure
 * and the caller gets an empty object. The fixture is kept running by the open pipe to its
 * standard input.
 */
#include "tests/yubikey/virtual_yubikey.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

extern char** environ;

namespace fv::test {
namespace {

// A stuck card process must fail the test, not hang it until ctest's time-out.
constexpr int kControlTimeoutMs = 10000;

struct HttpReply {
  std::string text;
  std::string failure;  // empty when the card answered and closed the connection
};

// The result is never negative, because poll takes a negative time-out as waiting for ever.
int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits for `events` on `fd` until the deadline; false on time-out or error.
bool wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    pollfd entry{fd, events, 0};
    const int n = poll(&entry, 1, remaining_ms(deadline));
    // This also covers an error or hang-up on the socket; the caller's SO_ERROR check, send or
    // read then reports it.
    if (n > 0) return true;
    if (n == 0) return false;
    // A signal merely interrupts the wait, and the next round uses the time still left.
    if (errno != EINTR) return false;
  }
}

HttpReply http_exchange(int port, const std::string& request) {
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kControlTimeoutMs);
  // The socket is non-blocking, so a slow peer shows up as EINPROGRESS or EAGAIN and the waiting
  // is done in wait_for, against one deadline shared by connect, send and read.
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {{}, "socket failed"};
  HttpReply reply;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const std::string timeout_text =
      "no complete answer within " + std::to_string(kControlTimeoutMs / 1000) + " s";
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    if (errno != EINPROGRESS) {
      reply.failure = std::string("cannot connect: ") + std::strerror(errno);
    } else if (!wait_for(fd, POLLOUT, deadline)) {
      reply.failure = "connect: " + timeout_text;
    } else {
      // Becoming writable means just that the attempt has ended; SO_ERROR tells whether it
      // succeeded.
      int error = 0;
      socklen_t length = sizeof error;
      getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
      if (error != 0) reply.failure = std::string("cannot connect: ") + std::strerror(error);
    }
  }
  std::size_t sent = 0;
  while (reply.failure.empty() && sent < request.size()) {
    // Without MSG_NOSIGNAL a closed peer could raise SIGPIPE and end the test process instead of
    // giving an error here. A short send is normal, so the loop resumes at the sent offset.
    const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
      if (!wait_for(fd, POLLOUT, deadline)) reply.failure = "send: " + timeout_text;
    } else {
      reply.failure = std::string("send failed: ") + std::strerror(errno);
    }
  }
  char buffer[4096];
  while (reply.failure.empty()) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n > 0) {
      reply.text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      // End of file marks the end of the reply, as the request asks for Connection: close; the
      // reply's Content-Length is not examined.
      break;
    } else if (errno == EAGAIN || errno == EINTR) {
      if (!wait_for(fd, POLLIN, deadline)) reply.failure = timeout_text;
    } else {
      reply.failure = std::string("read failed: ") + std::strerror(errno);
    }
  }
  close(fd);
  return reply;
}

}  // namespace

nlohmann::json VirtualCard::request(const std::string& method, const std::string& path,
                                    const nlohmann::json& body) const {
  const std::string payload = method == "GET" ? "" : body.dump();
  const std::string request = method + " " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                              "Content-Type: application/json\r\nContent-Length: " +
                              std::to_string(payload.size()) + "\r\n\r\n" + payload;
  const HttpReply exchange = http_exchange(port_, request);
  if (!exchange.failure.empty()) {
    ADD_FAILURE() << "virtual YubiKey control " << method << " " << path << " (port " << port_
                  << "): " << exchange.failure << "; got: " << exchange.text;
    return nlohmann::json::object();
  }
  const std::string& reply = exchange.text;
  const std::size_t split = reply.find("\r\n\r\n");
  const bool ok = reply.rfind("HTTP/1.1 200", 0) == 0 && split != std::string::npos;
  EXPECT_TRUE(ok) << method << " " << path << ": " << reply;
  if (!ok) return nlohmann::json::object();
  // With exceptions off, bad JSON gives a discarded value, which fails the expectation and is
  // still returned. contains() is false on it, so the log readers yield an empty list.
  auto json = nlohmann::json::parse(reply.substr(split + 4), nullptr, false);
  EXPECT_FALSE(json.is_discarded()) << reply;
  return json;
}

void VirtualCard::touch(const std::string& mode, const std::string& timeout_sw) const {
  request("POST", "/touch", {{"mode", mode}, {"timeoutSw", timeout_sw}});
}

std::vector<std::string> VirtualCard::commands() const {
  std::vector<std::string> out;
  const auto reply = request("GET", "/log");
  if (reply.contains("commands") && reply["commands"].is_array()) {
    for (const auto& entry : reply["commands"]) {
      if (entry.is_object() && entry.contains("command") && entry["command"].is_string()) {
        out.push_back(entry["command"].get<std::string>());
      }
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> VirtualCard::exchanges() const {
  std::vector<std::pair<std::string, std::string>> out;
  const auto reply = request("GET", "/log");
  if (reply.contains("commands") && reply["commands"].is_array()) {
    for (const auto& entry : reply["commands"]) {
      // value() supplies null for a missing key, so an entry lacking either half is skipped. This
      // list can therefore be shorter than the one from commands(), and the two should not be
      // matched by index.
      if (entry.is_object() && entry.value("command", nlohmann::json()).is_string() &&
          entry.value("response", nlohmann::json()).is_string()) {
        out.emplace_back(entry["command"].get<std::string>(), entry["response"].get<std::string>());
      }
    }
  }
  return out;
}

void VirtualCard::restore_factory_state() const {
  request("POST", "/faults/clear");
  nlohmann::json slots = nlohmann::json::object();
  for (int slot = 0x82; slot <= 0x95; ++slot) {
    char name[3];
    // Two lower-case hex digits and the terminator fill the three bytes: 0x82 becomes the key
    // "82", with null for an empty slot.
    std::snprintf(name, sizeof name, "%02x", slot);
    slots[name] = nullptr;
  }
  for (const char* name : {"9a", "9c", "9d", "9e"}) slots[name] = nullptr;
  patch({{"pin", "123456"},
         {"puk", "12345678"},
         {"managementKey", {{"algorithm", "3des"}}},
         {"pinTries", 3},
         {"pinRetries", 3},
         {"slots", slots}});
  touch("given");
  chaining(256);
  signature_s("random");
  request("POST", "/reset");
  // The log is cleared last, so that anything the steps above leave in it is not seen by the next
  // test.
  clear_log();
}

PcscFixture::PcscFixture(const nlohmann::json& config) {
  const std::string script =
      std::string(FV_SOURCE_DIR) + "/tests/functional/support/virtual-yubikey/fixture.mjs";
  const std::string config_text = config.dump();
  std::vector<std::string> args = {"node", script, "start", "--config-json", config_text};
  std::vector<char*> argv;
  // argv points into the strings of args, which must stay alive and unchanged until the spawn.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int in_pipe[2];
  int out_pipe[2];
  // Close-on-exec keeps the pipe ends out of the child, apart from the copies made as descriptors
  // 0 and 1. If the child held the write end of its own input, closing ours would never give it
  // end of file.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) {
    failure_ = "pipe failed";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  // If the parent kept this write end, a fixture that died early would leave the read loop below
  // waiting for ever.
  close(out_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    failure_ = "cannot start node";
    return;
  }
  // Both are recorded before the reply is judged, so the destructor also stops and reaps a fixture
  // that reported a problem.
  pid_ = pid;
  stdin_fd_ = in_pipe[1];

  std::string line;
  char c = 0;
  while (read(out_pipe[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(out_pipe[0]);
  description_ = nlohmann::json::parse(line, nullptr, false);
  if (description_.is_object() && description_.contains("unavailable") &&
      description_["unavailable"].is_string()) {
    // Neither started_ nor failure_ is set here, which lets the tests tell a skip from a broken
    // fixture.
    unavailable_ = description_["unavailable"].get<std::string>();
    return;
  }
  if (description_.is_discarded() || !description_.is_object() ||
      !description_.contains("socket") || !description_["socket"].is_string()) {
    failure_ = "fixture did not start: " + line;
    return;
  }
  setenv("PCSCLITE_CSOCK_NAME", description_["socket"].get<std::string>().c_str(), 1);
  if (description_.contains("cards") && description_["cards"].is_array()) {
    for (const auto& card : description_["cards"]) {
      if (card.contains("control") && card["control"].is_number_integer()) {
        cards_.emplace_back(card["control"].get<int>());
      }
    }
  }
  started_ = true;
}

PcscFixture::~PcscFixture() {
  // Closing its standard input stops the fixture, which stops pcscd and the cards.
  if (stdin_fd_ >= 0) close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    // Blocks until the fixture has exited; a signal just restarts the wait.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace fv::test
