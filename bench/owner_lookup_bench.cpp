// What telling a connection's owner costs the console's accept loop, beside what the connection
// itself costs: a loopback connect and accept (the anchor), the kernel's lookup of the client's
// socket, and on Linux the fallback through /proc/net/tcp and /proc/net/tcp6, with 0 and with
// 1,000 other connections open (2,000 sockets more: the tables grow with every socket of the
// system).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "src/base/files.h"
#include "src/base/unique_fd.h"
#include "src/platform/connection_owner.h"

namespace fv {
namespace {

struct Listener {
  UniqueFd fd;
  sockaddr_in address{};
};

Listener listen_on_loopback() {
  Listener l;
  l.fd = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  l.address.sin_family = AF_INET;
  l.address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof l.address;
  if (::bind(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), sizeof l.address) != 0 ||
      ::listen(l.fd.get(), 4096) != 0 ||
      ::getsockname(l.fd.get(), reinterpret_cast<sockaddr*>(&l.address), &length) != 0) {
    std::abort();
  }
  return l;
}

struct Connection {
  UniqueFd client;
  UniqueFd accepted;
  sockaddr_in local{};
  sockaddr_in peer{};
};

Connection connect_to(const Listener& l) {
  Connection c;
  c.client = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  if (::connect(c.client.get(), reinterpret_cast<const sockaddr*>(&l.address), sizeof l.address) !=
      0) {
    std::abort();
  }
  socklen_t length = sizeof c.peer;
  c.accepted = UniqueFd(::accept(l.fd.get(), reinterpret_cast<sockaddr*>(&c.peer), &length));
  length = sizeof c.local;
  ::getsockname(c.accepted.get(), reinterpret_cast<sockaddr*>(&c.local), &length);
  return c;
}

// `others` connections stay open beside the measured one.
std::vector<Connection> open_others(const Listener& l, benchmark::State& state) {
  rlimit files{};
  ::getrlimit(RLIMIT_NOFILE, &files);
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
  std::vector<Connection> others;
  for (int i = 0; i < state.range(0); ++i) others.push_back(connect_to(l));
  return others;
}

void BM_ConnectionOwner(benchmark::State& state) {
  const Listener l = listen_on_loopback();
  const auto others = open_others(l, state);
  const Connection c = connect_to(l);
  for (auto _ : state) {
    const auto owner = connection_owner(c.local, c.peer);
    if (!owner) state.SkipWithError(owner.error().c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_ConnectionOwner)->Arg(0)->Arg(1000);

#if !defined(__APPLE__)
void BM_OwnerFromProcTables(benchmark::State& state) {
  const Listener l = listen_on_loopback();
  const auto others = open_others(l, state);
  const Connection c = connect_to(l);
  for (auto _ : state) {
    std::string tables;
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const auto table = read_regular_file(name, std::size_t{32} << 20);
      if (table && *table) tables += **table;
    }
    const auto owner = owner_in_proc_net_tcp(tables, c.peer, c.local);
    if (!owner) state.SkipWithError(owner.error().c_str());
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_OwnerFromProcTables)->Arg(0)->Arg(1000);
#endif

void BM_ConnectAndAccept(benchmark::State& state) {
  const Listener l = listen_on_loopback();
  for (auto _ : state) {
    Connection c = connect_to(l);
    benchmark::DoNotOptimize(c.accepted.get());
  }
}
// Every connection leaves one socket in TIME_WAIT, which would lengthen the tables above, so it
// runs last; a fixed count keeps the ports from running out.
BENCHMARK(BM_ConnectAndAccept)->Iterations(5000);

}  // namespace
}  // namespace fv

BENCHMARK_MAIN();
