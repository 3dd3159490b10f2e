#include "src/platform/connection_owner.h"

#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "src/base/files.h"

#if defined(__APPLE__)
#include <sys/sysctl.h>

#include <span>
#else
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include "src/base/decimal.h"
#include "src/base/unique_fd.h"
#include "src/base/utf8.h"
#endif

namespace fv {
namespace {

// Every source says the same of a client that has closed its socket: the kernel keeps no owner
// for it (a Linux socket in TIME_WAIT reports uid 0), so it is never taken for anyone's.
constexpr std::string_view kClientClosed = "the client has already closed its socket";
constexpr std::string_view kNoClientSocket = "no socket of the client is listed";

std::string from(std::string_view source, std::string_view why) {
  std::string text(source);
  text.append(": ").append(why);
  return text;
}

#if defined(__APPLE__)

// net.inet.tcp.pcblist_n lists every TCP socket as a run of records, each starting with its
// length and kind and padded to 8 bytes, between two xinpgen headers. The SDK does not carry the
// record layouts: the parts read here are declared as xnu writes them (bsd/netinet/in_pcb.h,
// bsd/sys/socketvar.h, both packed to 4 bytes).
constexpr std::string_view kSocketList = "net.inet.tcp.pcblist_n";
constexpr std::uint32_t kXsoSocket = 0x001;
constexpr std::uint32_t kXsoInpcb = 0x010;
constexpr std::uint8_t kInpIpv4 = 0x1;
constexpr std::int16_t kSsNoFdRef = 0x0001;  // no file descriptor holds the socket any more

#pragma pack(push, 4)
struct XinpGen {
  std::uint32_t xig_len;
  std::uint32_t xig_count;
  std::uint64_t xig_gen;
  std::uint64_t xig_sogen;
};

struct XRecordHead {
  std::uint32_t length;
  std::uint32_t kind;
};

struct InAddr4in6 {
  std::uint32_t ia46_pad32[3];
  in_addr ia46_addr4;
};

// struct xinpcb_n up to its local address.
struct XinpcbN {
  std::uint32_t xi_len;
  std::uint32_t xi_kind;
  std::uint64_t xi_inpp;
  std::uint16_t inp_fport;
  std::uint16_t inp_lport;
  std::uint64_t inp_ppcb;
  std::uint64_t inp_gencnt;
  std::int32_t inp_flags;
  std::uint32_t inp_flow;
  std::uint8_t inp_vflag;
  std::uint8_t inp_ip_ttl;
  std::uint8_t inp_ip_p;
  InAddr4in6 inp_faddr;  // the IPv4 side of a union with in6_addr, both 16 bytes
  InAddr4in6 inp_laddr;
};

// struct xsocket_n up to its owner.
struct XsocketN {
  std::uint32_t xso_len;
  std::uint32_t xso_kind;
  std::uint64_t xso_so;
  std::int16_t so_type;
  std::uint32_t so_options;
  std::int16_t so_linger;
  std::int16_t so_state;
  std::uint64_t so_pcb;
  std::int32_t xso_protocol;
  std::int32_t xso_family;
  std::int16_t so_qlen;
  std::int16_t so_incqlen;
  std::int16_t so_qlimit;
  std::int16_t so_timeo;
  std::uint16_t so_error;
  pid_t so_pgid;
  std::uint32_t so_oobmark;
  uid_t so_uid;
};
#pragma pack(pop)

static_assert(offsetof(XinpcbN, inp_faddr) == 48 && offsetof(XinpcbN, inp_laddr) == 64);
static_assert(offsetof(XsocketN, so_state) == 26 && offsetof(XsocketN, so_uid) == 64);

std::size_t round_up_8(std::size_t length) {
  return (length + 7) & ~std::size_t{7};
}

template <class Record>
Record record_at(std::span<const unsigned char> list, std::size_t offset) {
  Record record;
  std::memcpy(&record, list.data() + offset, sizeof record);
  return record;
}

// The owner of the client's socket: the pcb whose local address is the peer's and whose foreign
// address is the console's, and the socket record that follows it.
Result<uid_t, std::string> owner_in_socket_list(std::span<const unsigned char> list,
                                                const sockaddr_in& local, const sockaddr_in& peer) {
  if (list.size() < sizeof(XinpGen)) return fail(from(kSocketList, "the list is cut short"));
  std::size_t offset = round_up_8(record_at<XinpGen>(list, 0).xig_len);
  bool matched = false;
  bool closed = false;
  while (offset <= list.size() && list.size() - offset >= sizeof(XRecordHead)) {
    const auto head = record_at<XRecordHead>(list, offset);
    // The closing xinpgen is no longer than the opening one; every record is longer.
    if (head.length <= sizeof(XinpGen) || head.length > list.size() - offset) break;
    if (head.kind == kXsoInpcb) {
      matched = false;
      if (head.length >= sizeof(XinpcbN)) {
        const auto pcb = record_at<XinpcbN>(list, offset);
        matched = (pcb.inp_vflag & kInpIpv4) != 0 &&
                  pcb.inp_laddr.ia46_addr4.s_addr == peer.sin_addr.s_addr &&
                  pcb.inp_lport == peer.sin_port &&
                  pcb.inp_faddr.ia46_addr4.s_addr == local.sin_addr.s_addr &&
                  pcb.inp_fport == local.sin_port;
      }
    } else if (head.kind == kXsoSocket && matched && head.length >= sizeof(XsocketN)) {
      const auto socket = record_at<XsocketN>(list, offset);
      // A pcb without a socket reports uid 0, and one no descriptor holds has been closed.
      if (socket.xso_so != 0 && (socket.so_state & kSsNoFdRef) == 0) return socket.so_uid;
      closed = true;
      matched = false;
    }
    offset += round_up_8(head.length);
  }
  return fail(from(kSocketList, closed ? kClientClosed : kNoClientSocket));
}

#else  // Linux

constexpr std::string_view kSockDiag = "sock_diag";
constexpr std::string_view kProcTable = "/proc/net/tcp";
constexpr std::string_view kProcTable6 = "/proc/net/tcp6";
constexpr std::uint32_t kDiagSequence = 1;
// About 150 bytes a socket: room for some 200,000 sockets.
constexpr std::size_t kMaxProcTableBytes = std::size_t{32} << 20;

// NotFound: the kernel has no such socket, or cannot look TCP sockets up at all. OtherSocket: it
// answered about another socket, so the lookup works and no socket has these addresses.
enum class DiagOutcome { Open, Closed, NotFound, OtherSocket, Unavailable };

struct DiagAnswer {
  DiagOutcome outcome = DiagOutcome::Unavailable;
  uid_t owner = 0;
  std::string why;  // when it is Unavailable
};

DiagAnswer diag_answer(DiagOutcome outcome, uid_t owner = 0) {
  return {outcome, owner, {}};
}

DiagAnswer diag_unavailable(std::string why) {
  return {DiagOutcome::Unavailable, 0, std::move(why)};
}

// An IPv6 socket connected to an IPv4 address (a dual-stack client) carries it mapped:
// ::ffff:a.b.c.d.
bool same_address(const std::uint32_t (&address)[4], std::uint8_t family,
                  const sockaddr_in& expected) {
  if (family == AF_INET) return address[0] == expected.sin_addr.s_addr;
  return family == AF_INET6 && address[0] == 0 && address[1] == 0 && address[2] == htonl(0xffff) &&
         address[3] == expected.sin_addr.s_addr;
}

bool same_socket(const inet_diag_msg& socket, const sockaddr_in& source,
                 const sockaddr_in& destination) {
  return socket.id.idiag_sport == source.sin_port &&
         socket.id.idiag_dport == destination.sin_port &&
         same_address(socket.id.idiag_src, socket.idiag_family, source) &&
         same_address(socket.id.idiag_dst, socket.idiag_family, destination);
}

// Asks the kernel for the one TCP socket whose own address is `source` and whose remote one is
// `destination`.
DiagAnswer ask_sock_diag(const sockaddr_in& source, const sockaddr_in& destination) {
  UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) return diag_unavailable(os_error_text(errno));
  // The kernel answers during the send; the time-out only keeps one that never does from
  // holding the caller.
  const timeval limit{1, 0};
  (void)::setsockopt(diag.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);

  struct {
    nlmsghdr header;
    inet_diag_req_v2 request;
  } message{};
  message.header.nlmsg_len = sizeof message;
  message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  message.header.nlmsg_flags = NLM_F_REQUEST;
  message.header.nlmsg_seq = kDiagSequence;
  message.request.sdiag_family = AF_INET;
  message.request.sdiag_protocol = IPPROTO_TCP;
  message.request.idiag_states = ~0U;
  inet_diag_sockid& id = message.request.id;
  id.idiag_sport = source.sin_port;
  id.idiag_src[0] = source.sin_addr.s_addr;
  id.idiag_dport = destination.sin_port;
  id.idiag_dst[0] = destination.sin_addr.s_addr;
  id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
               sizeof kernel) < 0) {
    return diag_unavailable(os_error_text(errno));
  }

  alignas(nlmsghdr) unsigned char reply[8192];
  sockaddr_nl sender{};
  socklen_t sender_length = sizeof sender;
  const ssize_t received = ::recvfrom(diag.get(), reply, sizeof reply, 0,
                                      reinterpret_cast<sockaddr*>(&sender), &sender_length);
  if (received < 0) return diag_unavailable(os_error_text(errno));
  if (sender.nl_pid != 0) return diag_unavailable("an answer that is not the kernel's");
  const auto length = static_cast<std::size_t>(received);
  for (std::size_t offset = 0; length - offset >= sizeof(nlmsghdr);) {
    nlmsghdr header;
    std::memcpy(&header, reply + offset, sizeof header);
    if (header.nlmsg_len < NLMSG_HDRLEN || header.nlmsg_len > length - offset) break;
    const unsigned char* payload = reply + offset + NLMSG_HDRLEN;
    const std::size_t payload_length = header.nlmsg_len - NLMSG_HDRLEN;
    offset += std::min<std::size_t>(NLMSG_ALIGN(header.nlmsg_len), length - offset);
    if (header.nlmsg_seq != kDiagSequence) continue;
    if (header.nlmsg_type == NLMSG_ERROR && payload_length >= sizeof(int)) {
      int error = 0;
      std::memcpy(&error, payload, sizeof error);
      if (error == -ENOENT) return diag_answer(DiagOutcome::NotFound);
      return diag_unavailable(os_error_text(-error));
    }
    if (header.nlmsg_type != SOCK_DIAG_BY_FAMILY || payload_length < sizeof(inet_diag_msg)) {
      continue;
    }
    inet_diag_msg socket;
    std::memcpy(&socket, payload, sizeof socket);
    // Without such a socket the lookup falls back to one listening on the source's port.
    if (!same_socket(socket, source, destination)) return diag_answer(DiagOutcome::OtherSocket);
    // Inode 0: no descriptor holds the socket any more.
    if (socket.idiag_inode == 0) return diag_answer(DiagOutcome::Closed);
    return diag_answer(DiagOutcome::Open, static_cast<uid_t>(socket.idiag_uid));
  }
  return diag_unavailable("no answer about the connection");
}

// The kernel's own spelling of an address in /proc/net/tcp: the address as stored, then the
// port in host order, in upper-case hexadecimal. /proc/net/tcp6 spells an IPv4 address mapped,
// each of its four 32-bit words as stored.
std::string proc_address(const sockaddr_in& address, bool mapped) {
  const auto stored = static_cast<unsigned>(address.sin_addr.s_addr);
  const auto port = static_cast<unsigned>(ntohs(address.sin_port));
  char text[48];
  if (mapped) {
    std::snprintf(text, sizeof text, "0000000000000000%08X%08X:%04X",
                  static_cast<unsigned>(htonl(0xffff)), stored, port);
  } else {
    std::snprintf(text, sizeof text, "%08X:%04X", stored, port);
  }
  return text;
}

#endif

}  // namespace

#if defined(__APPLE__)

Result<uid_t, std::string> connection_owner(const sockaddr_in& local, const sockaddr_in& peer) {
  const std::string name(kSocketList);
  // The list may grow between asking its size and reading it: then it is asked for again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::size_t size = 0;
    if (::sysctlbyname(name.c_str(), nullptr, &size, nullptr, 0) != 0) {
      return fail(from(kSocketList, os_error_text(errno)));
    }
    std::vector<unsigned char> list(size + size / 8);
    size = list.size();
    if (::sysctlbyname(name.c_str(), list.data(), &size, nullptr, 0) == 0) {
      return owner_in_socket_list({list.data(), size}, local, peer);
    }
    if (errno != ENOMEM) return fail(from(kSocketList, os_error_text(errno)));
  }
  return fail(from(kSocketList, "the list kept growing while it was read"));
}

#else

Result<uid_t, std::string> connection_owner(const sockaddr_in& local, const sockaddr_in& peer) {
  const DiagAnswer client = ask_sock_diag(peer, local);
  std::string diag_failure;
  switch (client.outcome) {
    case DiagOutcome::Open:
      return client.owner;
    case DiagOutcome::Closed:
      return fail(from(kSockDiag, kClientClosed));
    case DiagOutcome::OtherSocket:
      return fail(from(kSockDiag, kNoClientSocket));
    case DiagOutcome::NotFound: {
      // sock_diag says the same when it cannot look TCP sockets up at all. Asked for the
      // console's end, it finds that or, once the client's reset has closed it, the console's
      // listening socket: an answer shows that the lookup works.
      const DiagOutcome console = ask_sock_diag(local, peer).outcome;
      if (console != DiagOutcome::NotFound && console != DiagOutcome::Unavailable) {
        return fail(from(kSockDiag, kNoClientSocket));
      }
      diag_failure = from(kSockDiag, "finds no socket of this connection");
      break;
    }
    case DiagOutcome::Unavailable:
      diag_failure = from(kSockDiag, client.why);
      break;
  }
  // A dual-stack client's socket is listed in the IPv6 table.
  std::string tables;
  std::string unread;
  for (const std::string_view name : {kProcTable, kProcTable6}) {
    const auto table = read_regular_file(std::string(name), kMaxProcTableBytes);
    if (table && *table) {
      tables.append(**table);
    } else {
      unread.append("; ").append(from(name, table ? std::string("not there") : table.error()));
    }
  }
  if (tables.empty()) return fail(diag_failure + unread);
  auto owner = owner_in_proc_net_tcp(tables, peer, local);
  if (owner) return owner;
  return fail(diag_failure + "; " + owner.error() + unread);
}

Result<uid_t, std::string> owner_in_proc_net_tcp(std::string_view table, const sockaddr_in& source,
                                                 const sockaddr_in& destination) {
  const std::string own[] = {proc_address(source, false), proc_address(source, true)};
  const std::string remote[] = {proc_address(destination, false), proc_address(destination, true)};
  bool closed = false;
  std::size_t start = 0;
  while (start < table.size()) {
    std::size_t end = table.find('\n', start);
    if (end == std::string_view::npos) end = table.size();
    const std::string_view line = table.substr(start, end - start);
    start = end + 1;
    // sl, local_address, rem_address, st, tx:rx queue, tr:when, retrnsmt, uid, timeout, inode
    const auto fields = split_on_white_space(line, ' ');
    if (fields.size() < 10) continue;
    const bool v4 = fields[1] == own[0] && fields[2] == remote[0];
    const bool mapped = fields[1] == own[1] && fields[2] == remote[1];
    if (!v4 && !mapped) continue;
    const auto uid = parse_u64(fields[7]);
    const auto inode = parse_u64(fields[9]);
    if (!uid || !inode || *uid > std::numeric_limits<uid_t>::max()) {
      return fail(from(kProcTable, "the client's line cannot be read"));
    }
    if (*inode == 0) {
      closed = true;
      continue;
    }
    return static_cast<uid_t>(*uid);
  }
  return fail(from(kProcTable, closed ? kClientClosed : kNoClientSocket));
}

#endif

}  // namespace fv
