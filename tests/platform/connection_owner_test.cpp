/*
 * Checks that the user behind the client end of a loopback TCP connection can be found from the
 * two addresses alone. The test process makes real connections and owns both ends, so the expected
 * user is its own effective uid. Where the kernel offers its tables under /proc, these are parsed
 * as well, followed by hand-written ones for states that are hard to produce. Both ends of a
 * connection can be listed, so the client's line is the one with the client's address as local and
 * the console's as remote. A client that has gone must give an error, not uid 0.
 */
#include "src/platform/connection_owner.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "src/base/files.h"
#include "src/base/unique_fd.h"

namespace fv {
namespace {

sockaddr_in ipv4(const char* address, std::uint16_t port) {
  sockaddr_in out{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  // The port is passed in host order and stored in network order. A bad address is recorded as a
  // failure but does not stop the helper, because gtest's fatal checks need a function that
  // returns void.
  EXPECT_EQ(::inet_pton(AF_INET, address, &out.sin_addr), 1);
  return out;
}

// One accepted loopback connection: the client's socket and the server's end of it.
struct Connection {
  // All three descriptors are held for as long as the lookup runs; closing the client early
  // changes the answer, as a later test shows.
  UniqueFd listener;
  UniqueFd client;
  UniqueFd accepted;
  sockaddr_in local{};  // the accepted socket's own address
  sockaddr_in peer{};   // the client's
};

// `family` is the client's: AF_INET6 makes a dual-stack socket that reaches the IPv4 listener
// through a mapped address.
Connection connect_over_loopback(int family) {
  Connection c;
  c.listener = UniqueFd(::socket(AF_INET, SOCK_STREAM, 0));
  // Port 0 lets the kernel choose a free port. getsockname then writes the chosen one back into
  // any_port, which both kinds of client connect to.
  sockaddr_in any_port = ipv4("127.0.0.1", 0);
  socklen_t length = sizeof any_port;
  EXPECT_EQ(::bind(c.listener.get(), reinterpret_cast<sockaddr*>(&any_port), sizeof any_port), 0);
  EXPECT_EQ(::listen(c.listener.get(), 4), 0);
  EXPECT_EQ(::getsockname(c.listener.get(), reinterpret_cast<sockaddr*>(&any_port), &length), 0);
  c.client = UniqueFd(::socket(family, SOCK_STREAM, 0));
  if (family == AF_INET6) {
    sockaddr_in6 mapped{};
    mapped.sin6_family = AF_INET6;
    // Copied without conversion, since it is already in network order.
    mapped.sin6_port = any_port.sin_port;
    EXPECT_EQ(::inet_pton(AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr), 1);
    EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&mapped), sizeof mapped), 0);
  } else {
    EXPECT_EQ(::connect(c.client.get(), reinterpret_cast<sockaddr*>(&any_port), sizeof any_port),
              0);
  }
  // `length` is read and overwritten by accept and by getsockname, so it is set again before each
  // call.
  length = sizeof c.peer;
  // The kernel completes the handshake from the listen queue, so connect has already returned and
  // one thread can play both sides.
  c.accepted = UniqueFd(::accept(c.listener.get(), reinterpret_cast<sockaddr*>(&c.peer), &length));
  length = sizeof c.local;
  EXPECT_EQ(::getsockname(c.accepted.get(), reinterpret_cast<sockaddr*>(&c.local), &length), 0);
  return c;
}

TEST(ConnectionOwner, TellsTheUserOfTheClientsSocket) {
  // Both families are tried because a dual-stack socket is an IPv6 socket to the kernel, even when
  // it talks to an IPv4 listener, and is listed apart from the IPv4 ones.
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "dual-stack client");
    const Connection c = connect_over_loopback(family);
    const auto owner = connection_owner(c.local, c.peer);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());
  }
}

TEST(ConnectionOwner, AClientThatHasClosedItsSocketHasNoOwner) {
  // Closed: the kernel keeps the socket a while without an owner (uid 0). Reset: it is gone.
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "reset" : "closed");
    Connection c = connect_over_loopback(AF_INET);
    if (reset) {
      // Lingering for zero seconds makes close send a reset and drop the socket at once, without
      // the usual closing states.
      const linger abort_on_close{1, 0};
      ASSERT_EQ(::setsockopt(c.client.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                             sizeof abort_on_close),
                0);
    }
    // Only the client goes away; the accepted end stays open, and its owner must not be reported
    // in the client's place.
    c.client.reset();
    const auto owner = connection_owner(c.local, c.peer);
    ASSERT_FALSE(owner.ok()) << *owner;
#if !defined(__APPLE__)
    // These texts belong to the sock_diag lookup, so they are compared only where that is used.
    EXPECT_EQ(owner.error(), reset ? "sock_diag: no socket of the client is listed"
                                   : "sock_diag: the client has already closed its socket");
#endif
  }
}

#if !defined(__APPLE__)

TEST(ConnectionOwner, FindsTheClientInTheKernelsOwnTables) {
  for (const int family : {AF_INET, AF_INET6}) {
    SCOPED_TRACE(family == AF_INET ? "IPv4 client" : "dual-stack client");
    const Connection c = connect_over_loopback(family);
    std::string tables;
    // The two tables are joined into one text, which puts a second header line in the middle; the
    // parser has to pass over it.
    for (const char* name : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      const auto table = read_regular_file(name, std::size_t{32} << 20);
      // The limit is 32 * 1048576 = 33554432 bytes for each table.
      ASSERT_TRUE(table.ok()) << table.error();
      if (*table) tables += **table;
    }
    // The client comes first here, while connection_owner takes the accepted socket's own address
    // first. Swapping the two would look up the console's end.
    const auto owner = owner_in_proc_net_tcp(tables, c.peer, c.local);
    ASSERT_TRUE(owner.ok()) << owner.error();
    EXPECT_EQ(*owner, ::geteuid());
  }
}

// Lines as a little-endian kernel writes them: 127.0.0.1 is 0100007F, port 8064 is 1F80 and
// port 40000 is 9C40.
constexpr const char* kHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  "
    "timeout inode\n";

// The uid and inode are passed as text so that unreadable values can be written too. The state
// column is always 01, even for the closed sockets below, so those are told by their owner fields
// and not by their state.
std::string line(const std::string& local, const std::string& remote, const std::string& uid,
                 const std::string& inode) {
  return "   1: " + local + " " + remote + " 01 00000000:00000000 00:00000000 00000000 " + uid +
         "        0 " + inode + " 1 0000000000000000 20 4 30 10 -1\n";
}

TEST(ConnectionOwner, ReadsTheOwnerFromAProcNetTcpTable) {
  const std::string client = "0100007F:9C40";
  const std::string console = "0100007F:1F80";
  // The kernel prints an IPv6 address as four 32-bit words, each in its own byte order. The mapped
  // prefix therefore reads FFFF0000, and the last word looks just like the address in the IPv4
  // table.
  const std::string mapped_client = "0000000000000000FFFF00000100007F:9C40";
  const std::string mapped_console = "0000000000000000FFFF00000100007F:1F80";
  struct Case {
    const char* what;
    std::string table;
    Result<uid_t, std::string> expected;
  };
  const Case cases[] = {
      {"the client's line",
       kHeader + line(console, client, "0", "7001") + line(client, console, "1000", "7002"),
       uid_t{1000}},
      {"only the console's own end", kHeader + line(console, client, "0", "7001"),
       fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
      {"closed (TIME_WAIT carries uid 0 and inode 0)", kHeader + line(client, console, "0", "0"),
       fail(std::string("/proc/net/tcp: the client has already closed its socket"))},
      {"a closed socket, then a new one on the same addresses",
       kHeader + line(client, console, "0", "0") + line(client, console, "1001", "7003"),
       uid_t{1001}},
      {"another port of the client's address", kHeader + line("0100007F:9C41", console, "7", "1"),
       fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
      {"a listener on the client's port", kHeader + line(client, "00000000:0000", "1002", "7004"),
       fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
      {"a dual-stack client in the IPv6 table",
       std::string(kHeader) + kHeader + line(mapped_client, mapped_console, "1003", "7005"),
       uid_t{1003}},
      {"an IPv6 client that is not mapped",
       kHeader + line("00000000000000000000000001000000:9C40",
                      "00000000000000000000000001000000:1F80", "1004", "7006"),
       fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
      {"an unreadable uid", kHeader + line(client, console, "-1", "7007"),
       fail(std::string("/proc/net/tcp: the client's line cannot be read"))},
      {"a uid past 32 bits", kHeader + line(client, console, "4294967296", "7008"),
       fail(std::string("/proc/net/tcp: the client's line cannot be read"))},
      {"a line cut short",
       std::string(kHeader) + "   1: " + client + " " + console + " 01 00000000\n",
       fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
      {"an empty table", "", fail(std::string("/proc/net/tcp: no socket of the client is listed"))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto owner =
        owner_in_proc_net_tcp(c.table, ipv4("127.0.0.1", 40000), ipv4("127.0.0.1", 8064));
    // Fatal, because the branches below read the value or the error of both results and need them
    // to agree on which one exists.
    ASSERT_EQ(owner.ok(), c.expected.ok()) << (owner ? "" : owner.error());
    if (owner) {
      EXPECT_EQ(*owner, *c.expected);
    } else {
      EXPECT_EQ(owner.error(), c.expected.error());
    }
  }
}

TEST(ConnectionOwner, TellsAClientOnAnotherLoopbackAddressFromTheConsolesOwnEnd) {
  // A client bound to 127.0.0.2:8064: both ends have port 8064, and only the exact pair of
  // addresses tells them apart.
  const std::string client = "0200007F:1F80";
  const std::string console = "0100007F:1F80";
  // The console's own end is listed first with uid 0, so a lookup that compared ports alone would
  // stop there and give the wrong user.
  const std::string table =
      kHeader + line(console, client, "0", "7001") + line(client, console, "1000", "7002");
  const auto owner = owner_in_proc_net_tcp(table, ipv4("127.0.0.2", 8064), ipv4("127.0.0.1", 8064));
  ASSERT_TRUE(owner.ok()) << owner.error();
  EXPECT_EQ(*owner, uid_t{1000});
}

#endif

}  // namespace
}  // namespace fv
