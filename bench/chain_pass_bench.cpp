// One watcher pass over 64 guarded accounts against a stand-in chain at network distance.
//
// The stand-in answers on 127.0.0.1; a relay in front of it holds every byte 50 ms each way and a
// new connection's first bytes one extra round trip (the handshakes). The pass cannot take less
// than one round trip per account (the floor); what it takes beyond that is connection set-up.
//
//   chain_pass_bench [accounts] [one-way delay in ms]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "bench/delay_relay.h"
#include "src/guard/fingerprint.h"
#include "src/watch/watcher.h"
#include "tests/support/loopback_http_server.h"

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
  context.endpoints = {relay.base_url()};

  const auto start = std::chrono::steady_clock::now();
  auto lock = fv::run_watcher_pass(*guard, context);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!lock) {
    std::fprintf(stderr, "the guard lock was poisoned\n");
    return 1;
  }

  std::size_t clear = 0;
  for (const auto& account : (*lock)->accounts) {
    if (account.status == fv::AccountStatus::Clear) ++clear;
  }
  const double pass_ms = std::chrono::duration<double, std::milli>(elapsed).count();
  const double floor_ms = static_cast<double>(accounts) * 2.0 * static_cast<double>(one_way_ms);
  std::printf("accounts           %ld\n", accounts);
  std::printf("round trip         %ld ms\n", 2 * one_way_ms);
  std::printf("pass time          %.0f ms\n", pass_ms);
  std::printf("floor              %.0f ms\n", floor_ms);
  std::printf("pass / floor       %.3f\n", pass_ms / floor_ms);
  std::printf("connections opened %zu\n", relay.connections());
  std::printf("requests           %zu\n", chain.request_count(kGetAccount));
  if (clear != static_cast<std::size_t>(accounts)) {
    std::fprintf(stderr, "only %zu of %ld accounts read clean\n", clear, accounts);
    return 1;
  }
  return 0;
}
