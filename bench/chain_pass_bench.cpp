// One watcher pass over 64 guarded accounts against a stand-in chain at network distance.
//
// The stand-in answers on 127.0.0.1; a relay in front of it holds every byte 50 ms each way and a
// new connection's first bytes one extra round trip (the handshakes). The pass cannot take less
// than one round trip per account (the floor); what it takes beyond that is connection set-up.
//
// The same pass is then made with a hanging endpoint listed first (it takes the connection and
// never answers): it should cost one time-out of the watcher's agent, not one per account. And
// once more with a slow endpoint listed first, one that answers rightly after 9 seconds: it should
// cost one slow answer, not one per account.
//
//   chain_pass_bench [accounts] [one-way delay in ms] [slow answer in ms]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iterator>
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

struct Column {
  const char* title;
  PassFigures figures;
  std::size_t connections = 0;  // opened to the good endpoint
  std::size_t answered = 0;     // by the good endpoint
};

}  // namespace

int main(int argc, char** argv) {
  const long accounts = parse_or(argc > 1 ? argv[1] : nullptr, 64);
  const long one_way_ms = parse_or(argc > 2 ? argv[2] : nullptr, 50);
  const long slow_ms = parse_or(argc > 3 ? argv[3] : nullptr, 9000);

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
  fv::test::LoopbackHttpServer slow;
  slow.set_reply(kGetAccount, fv::test::ScriptedReply::slow(std::chrono::milliseconds(slow_ms), 200,
                                                            reply.dump()));

  Column columns[] = {{"[good]", {}, 0, 0}, {"[hang, good]", {}, 0, 0}, {"[slow, good]", {}, 0, 0}};
  const fv::EndpointList lists[] = {
      {relay.base_url()}, {hanging.url(), relay.base_url()}, {slow.base_url(), relay.base_url()}};
  for (std::size_t i = 0; i < std::size(columns); ++i) {
    const std::size_t connections = relay.connections();
    const std::size_t answered = chain.request_count(kGetAccount);
    columns[i].figures = one_pass(lists[i], accounts, baseline);
    columns[i].connections = relay.connections() - connections;
    columns[i].answered = chain.request_count(kGetAccount) - answered;
  }

  const double floor_ms = static_cast<double>(accounts) * 2.0 * static_cast<double>(one_way_ms);
  std::printf("accounts           %ld\n", accounts);
  std::printf("round trip         %ld ms\n", 2 * one_way_ms);
  std::printf("slow answer        %ld ms\n", slow_ms);
  std::printf("floor              %.0f ms\n", floor_ms);
  std::printf("endpoints         ");
  for (const Column& c : columns) std::printf(" %-14s", c.title);
  std::printf("\npass time (ms)    ");
  for (const Column& c : columns) std::printf(" %-14.0f", c.figures.ms);
  std::printf("\npass / floor      ");
  for (const Column& c : columns) std::printf(" %-14.3f", c.figures.ms / floor_ms);
  std::printf("\nconnections opened");
  for (const Column& c : columns) std::printf(" %-14zu", c.connections);
  std::printf("\ngood answered     ");
  for (const Column& c : columns) std::printf(" %-14zu", c.answered);
  std::printf("\nslow one asked     %zu time(s)\n", slow.request_count(kGetAccount));
  const auto expected = static_cast<std::size_t>(accounts);
  for (const Column& c : columns) {
    if (c.figures.clear != expected) {
      std::fprintf(stderr, "%s: only %zu of %ld accounts read clean\n", c.title, c.figures.clear,
                   accounts);
      return 1;
    }
  }
  return 0;
}
