#include "src/main/entry.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/src/ledger/ledger.h"
#include "core/src/result.h"
#include "core/src/selftest/pq_selftest.h"
#include "src/antelope/http_agent.h"
#include "src/apiexpiry/expiry.h"
#include "src/apivault/vault_state.h"
#include "src/base/clock.h"
#include "src/base/files.h"
#include "src/base/unique_fd.h"
#include "src/guard/guard_state.h"
#include "src/guard/shared_guard.h"
#include "src/guardfiles/guard_files.h"
#include "src/main/console_page.h"
#include "src/main/console_server.h"
#include "src/main/startup_settings.h"
#include "src/main/subcommands.h"
#include "src/main/yubikey_routes.h"
#include "src/platform/detached_thread.h"
#include "src/platform/open_url.h"
#include "src/platform/platform.h"
#include "src/rotate/watcher_hooks.h"
#include "src/watch/watcher.h"
#include "src/yubikey/slot.h"

namespace fv {
namespace {

sockaddr_in console_address() {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(kConsolePort);
  ::inet_pton(AF_INET, std::string(kConsoleAddress).c_str(), &address.sin_addr);
  return address;
}

// The listening socket, or the errno of the step that failed.
Result<UniqueFd, int> claim_console_port() {
#ifdef SOCK_CLOEXEC
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return fail(errno);
#else
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return fail(errno);
  if (::fcntl(fd.get(), F_SETFD, FD_CLOEXEC) != 0) return fail(errno);
#endif
  const int reuse = 1;
  const sockaddr_in address = console_address();
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse) != 0 ||
      ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd.get(), kListenBacklog) != 0) {
    return fail(errno);
  }
  return fd;
}

// True when something accepts a connection on the console port.
bool console_port_answers() {
  const UniqueFd fd(::socket(AF_INET, SOCK_STREAM, 0));
  if (!fd) return false;
  (void)::fcntl(fd.get(), F_SETFD, FD_CLOEXEC);
  const sockaddr_in address = console_address();
  int result;
  do {
    result = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (result != 0 && errno == EINTR);
  return result == 0;
}

// Shows the console in the browser. Without an opener that works the operator still learns where
// the console is: one line, however often that happens.
void show_console() {
  open_url(console_url(), [] {
    static std::once_flag told;
    std::call_once(told, [] { std::fputs((console_address_line() + "\n").c_str(), stderr); });
  });
}

// A second start ends at once, so it waits for the opener to learn whether the console was
// shown. An opener still running at the limit may be waiting for the browser to close: the line
// is printed then too, as it cannot hurt.
constexpr std::chrono::seconds kOpenerWait{10};

void show_running_console() {
  if (open_url_within(console_url(), kOpenerWait) != UrlOpening::Opened) {
    std::fputs((console_address_line() + "\n").c_str(), stderr);
  }
}

// What answers GET /status on the console port. Not a security boundary (anything on the port
// can answer anything): it keeps the operator from being sent to another program's page.
PortHolder console_port_holder() {
  const HttpAgent agent{2000, 5000};
  return port_holder_from_reply(
      http_get(agent, console_url() + "/status", HttpBodyCaps{4096, 4096}));
}

// The operator is told on the terminal and, since a start at login has none, on the desktop.
int refuse_hand_over(const std::string& message) {
  std::fputs((message + "\n").c_str(), stderr);
  show_desktop_notification(make_desktop_notification("Ferrovantis", message));
  return 1;
}

[[noreturn]] void stop_start_up(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::exit(1);
}

int run_console(const std::vector<std::string>& arguments) {
  const bool background = has_flag(arguments, "--background");

  auto listener = claim_console_port();
  if (!listener) {
    const int bind_error = listener.error();
    if (console_port_answers()) {
      switch (console_port_holder()) {
        case PortHolder::ThisProgram:
          // Another instance already serves the console (perhaps busy): show it, step aside.
          // Without a browser the operator still learns where it is.
          if (background) {
            std::fputs((console_address_line() + "\n").c_str(), stderr);
          } else {
            show_running_console();
          }
          return 0;
        case PortHolder::AnotherProgram:
          // Never send the operator to another program's page, where a PIN or passphrase might
          // be typed.
          return refuse_hand_over(port_held_message());
        case PortHolder::Unknown:
          // Perhaps this program, stopped or stuck: nothing is opened, and the guard is not
          // said to be down.
          return refuse_hand_over(port_unanswered_message());
      }
    }
    stop_start_up("Ferrovantis: cannot bind " + std::string(kConsoleAddress) + ":" +
                  std::to_string(kConsolePort) + " — " + os_error_text(bind_error) + "\n");
  }
  if (!background) show_console();

  auto token = make_console_token();
  if (!token) {
    stop_start_up("Ferrovantis: cannot start the console — the system random source failed\n");
  }
  SecretString page = inject_token(console_page_source(), token->view());

  const bool pq_hybrid = run_pq_selftest();
  const bool testnet = is_testnet_setting(read_env("FERROVANTIS_NETWORK"));
  std::string status_json = build_status_body(testnet, pq_hybrid);
  const std::uint64_t interval_secs = interval_setting(read_env("FERROVANTIS_INTERVAL_SECS"));

  std::optional<std::filesystem::path> folder = data_dir();
  if (folder && testnet) *folder /= "testnet";

  // A missing or unusable YubiKey never stops start-up: the outcome is only recorded.
  const std::uint8_t slot = piv_slot_from_env();
  // A setting that was not taken as written is told, with what is used instead.
  for (const std::string& line : startup_setting_notices(testnet)) {
    std::fputs((line + "\n").c_str(), stderr);
  }
  const Result<SignerInfo, YubiKeyError> signer_probe = read_signer(slot);

  // Start-up holds the lock from the first file read until the state is whole; no other thread
  // sees it before.
  std::shared_ptr<SharedGuard> shared = make_shared_guard(GuardState{});
  {
    std::optional<GuardLock> held = shared->lock();
    if (!held) stop_start_up("Ferrovantis: the guard state is unavailable\n");
    GuardLock& lock = *held;
    GuardState& state = *lock;
    state.interval_secs = interval_secs;
    state.data_dir = folder;
    load_guard_files(lock);
    const Result<void, std::string> alert_log_private = make_alert_log_owner_only(state);
    const std::vector<std::string> folders_private = make_data_folders_owner_only(state);
    state.posture = compute_posture(state);
    (void)append_ledger_event(state.ledger, kLedgerStateChange, unix_time_now());
    state.testnet = testnet;
    state.slot = slot;
    record_signer_probe(lock, slot, signer_probe);

    append_feed_event(lock, kFeedPq,
                      pq_hybrid ? "post-quantum hybrid self-test PASSED · ed25519 + ML-DSA-65 "
                                  "(capability check, not the signer)"
                                : "post-quantum hybrid self-test FAILED");
    if (!alert_log_private) append_feed_event(lock, kFeedErr, alert_log_private.error());
    for (const std::string& message : folders_private) append_feed_event(lock, kFeedErr, message);
    // Without it an open vault would never close by itself.
    if (!start_detached_thread([] { run_vault_auto_lock(process_vault()); })) {
      stop_start_up("Ferrovantis: cannot start the vault auto-lock thread\n");
    }
    post_expiry_warnings(lock);
    const std::string label(network_label(testnet));
    if (state.accounts.empty()) {
      append_feed_event(lock, kFeedSeal,
                        "Ferrovantis online · " + label + " · add an account to start guarding");
    } else {
      append_feed_event(lock, kFeedSeal,
                        "Ferrovantis online · " + label + " · guarding " +
                            std::to_string(state.accounts.size()) + " account(s)");
    }
  }
  if (!start_detached_thread(
          [shared, hooks = watcher_rotation_hooks()] { run_watcher(shared, hooks); })) {
    stop_start_up("Ferrovantis: cannot start the watcher thread\n");
  }

  std::fputs(startup_banner(testnet, interval_secs).c_str(), stderr);

  auto context = std::make_shared<ConsoleContext>();
  context->page = std::move(page);
  context->status_json = std::move(status_json);
  context->token = std::move(*token);
  context->shared = shared;
  context->pq_hybrid = pq_hybrid;
  context->not_carried_at_login = settings_not_carried_at_login(
      resolve_rpc_endpoints(network_of(testnet)), testnet, interval_secs, slot);
  run_accept_loop(listener->get(), std::move(context));
}

}  // namespace

int run_program(int argc, char** argv) {
  // Writes to a peer that has gone away must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::vector<std::string> arguments(argv, argv + argc);
  if (has_flag(arguments, "--testnet")) ::setenv("FERROVANTIS_NETWORK", "testnet", 1);

  if (const SubCommand* command = find_subcommand(arguments)) return command->run(arguments);
  return run_console(arguments);
}

}  // namespace fv
