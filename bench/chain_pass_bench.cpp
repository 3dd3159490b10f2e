// One watcher pass over 64 guarded accounts against a stand-in chain at network distance.
//
// The stand-in answers on 127.0.0.1; a relay in front of it holds every byte 50 ms each way and a
// new connection's first bytes one extra round trip (the handshakes). The pass cannot take less
// than one round trip per account (the floor); what it takes beyond that is connection set-up.
//
// The same pass is then made with a hanging endpoint listed first (it takes the connection and
// never answers): it should cost one time-out of the watcher's agent, not one per account.
//
//   chain_pass_bench [accounts] [one-way delay in ms]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/delay_relay.h"
#include "src/guard/fingerprint.h"
#include "src/watch/watcher.h"
#include "tests/support/loopback_http_server.h"
#include "tests/support/silent_listener.h"

namespace {

using json = nlohmann::json;

constexpr const char* kGetAccount = "/v1/chain/get_account";

json account_reply() {
  const json owner_keys = {
      {{"key", "PUB_K1_7QgktgD7ucTDtT8w87iP1DcPxG3AZJGsAV7ELei1r5YYvfuro6"}, {"weight", 1}}};
  const json active_keys = {
      {{"key", "PUB_K1_6ZGk2gx42EemrEpJrrTcpM4p7P9E3gKqDrj6ZtY3XQv7MhV3an"}, {"weight", 1}}};
  return {{"account_name", "bench"},
          {"permissions",
           {{{"perm_name", "owner"},
             {"parent", ""},
             {"required_auth", {{"threshold", 1}, {"keys", owner_keys}}}},
            {{"perm_name", "active"},
             {"parent", "owner"},
             {"required_auth", {{"threshold", 1}, {"keys", active_keys}}}}}}};
}

// Account names of the chain's alphabet: bencha, benchb, ... benchaa, ...
std::string account_name(std::size_t i) {
  std::string suffix;
  do {
    suffix.insert(suffix.begin(), static_cast<char>('a' + i % 26));
    i /= 26;
  } while (i > 0);
  return "bench" + suffix;
}

long parse_or(const char* text, long fallback) {
  if (text == nullptr) return fallback;
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  return (end != text && *end == '\0' && value > 0) ? value : fallback;
}

struct PassFigures {
  double ms = 0;
  std::size_t clear = 0;
};

// One pass of a fresh watcher over `accounts` sealed accounts.
PassFigures one_pass(const fv::EndpointList& endpoints, long accounts,
                     const fv::Fingerprint& baseline) {
  // Sealed baselines, so the pass compares and writes nothing to disk.
  fv::GuardState state;
  for (long i = 0; i < accounts; ++i) {
    fv::WatchedAccount account;
    account.name = account_name(static_cast<std::size_t>(i));
    account.baseline = baseline;
    state.accounts.push_back(std::move(account));
  }
  auto guard = fv::make_shared_guard(std::move(state));
  fv::WatcherContext context;
  context.endpoints = endpoints;

  PassFigures figures;
  const auto start = std::chrono::steady_clock::now();
  auto lock = fv::run_watcher_pass(*guard, context);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  figures.ms = std::chrono::duration<double, std::milli>(elapsed).count();
  if (!lock) return figures;
  for (const auto& account : (*lock)->accounts) {
    if (account.status == fv::AccountStatus::Clear) ++figures.clear;
  }
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const long accounts = parse_or(argc > 1 ? argv[1] : nullptr, 64);
  const long one_way_ms = parse_or(argc > 2 ? argv[2] : nullptr, 50);

  const json reply = account_reply();
  auto reading = fv::read_authority(reply);
  if (!reading.ok()) {
    std::fprintf(stderr, "the stand-in reply has no fingerprint: %s\n", reading.error().c_str());
    return 1;
  }
  const fv::Fingerprint& baseline = reading->lines;

  fv::test::LoopbackHttpServer chain;
  chain.set_reply(kGetAccount, {200, reply.dump()});
  fv::bench::DelayRelay relay(chain.port(), std::chrono::milliseconds(one_way_ms));
  const fv::test::SilentListener hanging;
  if (hanging.url().empty()) {
    std::fprintf(stderr, "cannot listen on the loopback address\n");
    return 1;
  }

  const PassFigures good = one_pass({relay.base_url()}, accounts, baseline);
  const std::size_t good_connections = relay.connections();
  const std::size_t good_requests = chain.request_count(kGetAccount);
  const PassFigures behind = one_pass({hanging.url(), relay.base_url()}, accounts, baseline);

  const double floor_ms = static_cast<double>(accounts) * 2.0 * static_cast<double>(one_way_ms);
  std::printf("accounts           %ld\n", accounts);
  std::printf("round trip         %ld ms\n", 2 * one_way_ms);
  std::printf("floor              %.0f ms\n", floor_ms);
  std::printf("endpoints          [good]      [hang, good]\n");
  std::printf("pass time          %-11.0f %.0f ms\n", good.ms, behind.ms);
  std::printf("pass / floor       %-11.3f %.3f\n", good.ms / floor_ms, behind.ms / floor_ms);
  std::printf("connections opened %-11zu %zu\n", good_connections,
              relay.connections() - good_connections);
  std::printf("requests answered  %-11zu %zu\n", good_requests,
              chain.request_count(kGetAccount) - good_requests);
  const auto expected = static_cast<std::size_t>(accounts);
  if (good.clear != expected || behind.clear != expected) {
    std::fprintf(stderr, "only %zu and %zu of %ld accounts read clean\n", good.clear, behind.clear,
                 accounts);
    return 1;
  }
  return 0;
}
