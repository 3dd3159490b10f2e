/*
 * Drives the HTTP client against servers on the loopback interface and checks what callers see:
 * status, capped body, the completeness flags or a transport error. LoopbackHttpServer plays
 * scripted replies and counts requests and connections, which is how connection reuse and
 * reopening are proved. A small TLS server with a self-signed certificate covers the refusal of
 * unknown roots. Results are either an HttpResponse or an HttpTransportError, and response_of
 * unwraps the first kind. One test checks the loopback server's own counters.
 */
#include "src/antelope/http_agent.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>

#include "tests/support/loopback_http_server.h"

namespace fv {
namespace {

using test::LoopbackHttpServer;
using test::ScriptedReply;

// Every endpoint here is on this machine and answers at once, or refuses or closes at once: the
// time-outs only end a hung test, so a busy machine never meets them.
constexpr long kConnectMs = 120000;
constexpr long kTotalMs = 120000;
// Shared by the tests that do not count connections, including the one that calls it from several
// threads. Tests about connection reuse build their own agent.
const HttpAgent kAgent{kConnectMs, kTotalMs};

// Returns a reference into the given result, so a temporary result may be used only within the
// same expression. On a transport error it records a test failure and returns a static placeholder
// with status -1, which lets the caller's checks go on and fail without throwing.
const HttpResponse& response_of(const HttpResult& result) {
  static const HttpResponse none{-1, "<transport error>", false, false};
  if (const auto* r = std::get_if<HttpResponse>(&result)) return *r;
  ADD_FAILURE() << std::get<HttpTransportError>(result).description;
  return none;
}

TEST(HttpAgent, BodiesAreCutAtTheCapOfTheirStatusClass) {
  LoopbackHttpServer server;
  // Successful replies may keep 10 bytes and error replies 4. A body exactly as long as its cap is
  // complete; one byte more is cut and marked incomplete, yet it is not a failed read.
  const HttpBodyCaps caps{10, 4};
  const struct {
    ScriptedReply reply;
    long status;
    std::string body;
    bool complete;
  } cases[] = {
      {{200, "0123456789"}, 200, "0123456789", true},
      {{200, "0123456789A"}, 200, "0123456789", false},
      {{200, std::string(300000, 'z')}, 200, std::string(10, 'z'), false},
      {{404, "abcd"}, 404, "abcd", true},
      {{500, "abcdefgh"}, 500, "abcd", false},
      {{204, ""}, 204, "", true},
  };
  for (const auto& c : cases) {
    server.set_reply("/x", c.reply);
    // Both requests run while the braced list is built, GET first and then POST. That order makes
    // the first recorded request a GET and the last a POST in the checks after the loop.
    for (const HttpResult& result :
         {http_get(kAgent, server.base_url() + "/x", caps),
          http_post_json(kAgent, server.base_url() + "/x", "{}", caps)}) {
      const HttpResponse& r = response_of(result);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.body);
      EXPECT_EQ(r.body_complete, c.complete);
      EXPECT_FALSE(r.body_failed);
    }
  }
  const auto requests = server.requests();
  EXPECT_EQ(requests.front().method, "GET");
  EXPECT_EQ(requests.back().method, "POST");
  EXPECT_EQ(requests.back().body, "{}");
  EXPECT_EQ(requests.back().headers.at("content-type"), "application/json");
}

TEST(HttpAgent, ARedirectBodyDoesNotLeakIntoTheFinalOne) {
  LoopbackHttpServer server;
  server.set_reply("/from", ScriptedReply::redirect(302, "/to", "redirect body"));
  server.set_reply("/to", {200, "final"});
  const HttpResult result = http_get(kAgent, server.base_url() + "/from", {});
  const HttpResponse& r = response_of(result);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "final");
}

TEST(HttpAgent, ABodyThatBreaksOffIsAFailedRead) {
  LoopbackHttpServer server;
  server.set_reply("/x", ScriptedReply::broken_body(200, std::string(1000, 'a')));
  const HttpResult result = http_get(kAgent, server.base_url() + "/x", {});
  const HttpResponse& r = response_of(result);
  EXPECT_EQ(r.status, 200);
  // The status line had arrived, so the result is still a response with status 200; the break is
  // reported through the flags.
  EXPECT_TRUE(r.body_failed);
  EXPECT_FALSE(r.body_complete);
}

TEST(HttpAgent, NoResponseIsATransportError) {
  const std::string closed = test::unused_loopback_url();
  const HttpResult result = http_get(kAgent, closed + "/x", {});
  ASSERT_TRUE(std::holds_alternative<HttpTransportError>(result));
  EXPECT_FALSE(std::get<HttpTransportError>(result).description.empty());

  LoopbackHttpServer server;
  // The path redirects to itself, so only the client's own limit ends the chain.
  server.set_reply("/loop", ScriptedReply::redirect(301, "/loop"));
  const HttpResult loop = http_get(kAgent, server.base_url() + "/loop", {});
  ASSERT_TRUE(std::holds_alternative<HttpTransportError>(loop));
  EXPECT_EQ(server.request_count("/loop"), 6u);  // the first request and five redirects

  const HttpResult other_scheme = http_get(kAgent, "ftp://127.0.0.1/x", {});
  EXPECT_TRUE(std::holds_alternative<HttpTransportError>(other_scheme));
}

TEST(HttpAgent, RequestsOfOneAgentShareItsConnection) {
  LoopbackHttpServer server;
  server.set_reply("/x", {200, "ok"});
  server.set_reply("/from", ScriptedReply::redirect(302, "/x"));
  const HttpAgent agent{kConnectMs, kTotalMs};
  // A copy shares the connection of the agent it was made from, so requests through either one
  // must reuse it.
  const HttpAgent copy = agent;
  for (const HttpAgent* a : {&agent, &copy}) {
    EXPECT_EQ(response_of(http_get(*a, server.base_url() + "/x", {})).body, "ok");
    EXPECT_EQ(response_of(http_post_json(*a, server.base_url() + "/x", "{}", {})).body, "ok");
    EXPECT_EQ(response_of(http_get(*a, server.base_url() + "/from", {})).body, "ok");
    EXPECT_EQ(response_of(http_get(*a, server.base_url() + "/none", {})).status, 404);
  }
  // Each agent makes five requests: a GET, a POST, a redirect that costs two, and the unscripted
  // path. The 404 must leave the connection usable as well.
  EXPECT_EQ(server.total_requests(), 10u);
  EXPECT_EQ(server.connection_count(), 1u);

  // Another agent has connections of its own.
  const HttpAgent other{kConnectMs, kTotalMs};
  EXPECT_EQ(response_of(http_get(other, server.base_url() + "/x", {})).body, "ok");
  EXPECT_EQ(server.connection_count(), 2u);
}

// A connection whose reply was not read to its end (cut at the cap, broken off, no reply at all)
// is never used again: the next request gets its own reply, whole.
TEST(HttpAgent, AnUnfinishedReplyDoesNotSpillIntoTheNextRequest) {
  LoopbackHttpServer server;
  const HttpBodyCaps caps{10, 4};
  const HttpAgent agent{kConnectMs, kTotalMs};
  const ScriptedReply unfinished[] = {
      {200, std::string(300000, 'z')},
      {500, "error body well past the cap"},
      ScriptedReply::broken_body(200, std::string(1000, 'a')),
      ScriptedReply::no_reply(),
      ScriptedReply::interim_then_close(),
  };
  for (const ScriptedReply& first : unfinished) {
    // The replies are consumed in order, so the first POST meets the unfinished one and the second
    // gets "next". Leftover bytes of the first would show up in the second's status or body.
    server.set_replies("/x", {first, {200, "next"}});
    (void)http_post_json(agent, server.base_url() + "/x", "{}", caps);
    const HttpResult next = http_post_json(agent, server.base_url() + "/x", "{}", caps);
    const HttpResponse& r = response_of(next);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "next");
    EXPECT_TRUE(r.body_complete);
  }
}

// The endpoint may close a connection after any reply; the next request opens a new one and
// nothing fails.
TEST(HttpAgent, AConnectionTheEndpointClosedIsOpenedAgain) {
  for (const auto policy :
       {test::ConnectionPolicy::CloseAnnounced, test::ConnectionPolicy::CloseSilently}) {
    // A new server for each policy starts its request and connection counts from zero.
    LoopbackHttpServer server;
    server.set_connection_policy(policy);
    server.set_reply("/x", {200, "ok"});
    const HttpAgent agent{kConnectMs, kTotalMs};
    for (int i = 0; i < 6; ++i) {
      // GET and POST alternate, so each kind gets to follow a closed connection.
      const HttpResult result = i % 2 == 0
                                    ? http_get(agent, server.base_url() + "/x", {})
                                    : http_post_json(agent, server.base_url() + "/x", "{}", {});
      EXPECT_EQ(response_of(result).body, "ok");
    }
    // Six requests for six calls means that none reached the server twice, and six connections
    // that each call after the first opened a new one.
    EXPECT_EQ(server.total_requests(), 6u);
    EXPECT_EQ(server.connection_count(), 6u);
  }
}

// A TLS listener on 127.0.0.1 whose certificate no public root vouches for. It accepts
// connections and runs the server side of the handshake, nothing more.
class UntrustedTlsServer {
 public:
  // Any failed step returns early and leaves port_ at 0, which ready() reports. The thread starts
  // last, once the context and the listening socket it uses are in place.
  UntrustedTlsServer() {
    key_.reset(EVP_EC_gen("P-256"));
    cert_.reset(X509_new());
    ctx_.reset(SSL_CTX_new(TLS_server_method()));
    if (!key_ || !cert_ || !ctx_) return;
    X509* x = cert_.get();
    // X.509 versions count from zero, so 2 means version 3.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    // Valid from one hour ago until one hour from now, so the dates give the client no reason to
    // refuse it.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 3600);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer and subject are the same name and the key signs its own certificate, so no chain
    // leads to a public root.
    X509_set_issuer_name(x, name);
    X509_set_pubkey(x, key_.get());
    // X509_sign returns the signature size, 0 on failure, while the two SSL_CTX calls return 1 on
    // success; hence the different comparisons.
    if (X509_sign(x, key_.get(), EVP_sha256()) == 0 ||
        SSL_CTX_use_certificate(ctx_.get(), x) != 1 ||
        SSL_CTX_use_PrivateKey(ctx_.get(), key_.get()) != 1) {
      return;
    }
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one and getsockname
    // reads it back.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 ||
        ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~UntrustedTlsServer() {
    stop_ = true;
    // The thread must end before the socket is closed, since it polls that descriptor. When idle
    // it sees stop_ within one 50 ms poll. After an early return from the constructor there is no
    // thread to join.
    if (thread_.joinable()) thread_.join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
  }

  bool ready() const { return port_ != 0; }
  std::string base_url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  int handshakes_started() const { return handshakes_; }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{listen_fd_, POLLIN, 0};
      // The short time-out is what lets the loop look at stop_ again when no client comes;
      // time-outs and poll errors both go back to the top.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) continue;
      // The client gives up once it has seen the certificate; this only ends a hung test.
      timeval timeout{kTotalMs / 1000, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
      // Counted before SSL_accept, because the client can refuse the certificate and return while
      // the handshake call is still running here. The test may then read the count at once.
      // Handshakes that fail are included.
      ++handshakes_;
      if (SSL* ssl = SSL_new(ctx_.get())) {
        // SSL_set_fd does not hand over the descriptor, so SSL_free leaves it open and it is
        // closed separately below.
        SSL_set_fd(ssl, fd);
        (void)SSL_accept(ssl);
        SSL_free(ssl);
      }
      ::close(fd);
    }
  }

  // The OpenSSL objects have their own release functions, so each unique_ptr needs a deleter type
  // that calls the matching one.
  struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
  };
  struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
  };
  struct CtxFree {
    void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
  };
  std::unique_ptr<EVP_PKEY, KeyFree> key_;
  std::unique_ptr<X509, CertFree> cert_;
  std::unique_ptr<SSL_CTX, CtxFree> ctx_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  // Written by the destructor while the server thread reads it; handshakes_ goes the other way,
  // from the server thread to the test. Both are atomic for that reason.
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
};

TEST(HttpAgent, AServerCertificateWithoutATrustedRootIsRefused) {
  UntrustedTlsServer server;
  ASSERT_TRUE(server.ready());
  for (const HttpResult& result :
       {http_get(kAgent, server.base_url() + "/x", {}),
        http_post_json(kAgent, server.base_url() + "/v1/chain/get_account", "{}", {})}) {
    ASSERT_TRUE(std::holds_alternative<HttpTransportError>(result));
    // The description must mention the certificate; otherwise a refused connection or another
    // transport error would pass this test too.
    EXPECT_NE(std::get<HttpTransportError>(result).description.find("certificate"),
              std::string::npos)
        << std::get<HttpTransportError>(result).description;
  }
  // One connection for each of the two requests: a refused certificate is not tried again.
  EXPECT_EQ(server.handshakes_started(), 2);
}

TEST(LoopbackServer, CountsPerEndpointAndWaitsForRequests) {
  LoopbackHttpServer server;
  // Two replies for four requests to this path: the third and fourth get "second" again.
  server.set_replies("/a/info", {{500, "first"}, {200, "second"}});
  // No request has been made yet, so the wait has to run out and return false.
  EXPECT_FALSE(server.wait_for_requests("/a/info", 1, std::chrono::milliseconds(1)));

  std::thread client([&] {
    for (const char* path : {"/a/info", "/a/info", "/a/info", "/a/other", "/b/info"}) {
      (void)http_get(kAgent, server.base_url() + path + "?q=1", {});
    }
  });
  // The client sends one request after another and /b/info comes last, so its arrival means the
  // earlier ones were already received. The query string is not part of the counted path.
  EXPECT_TRUE(server.wait_for_requests("/b/info", 1));
  client.join();

  EXPECT_EQ(server.request_count("/a/info"), 3u);
  // Counts by path prefix: three requests to /a/info and one to /a/other.
  EXPECT_EQ(server.request_count_under("/a/"), 4u);
  EXPECT_EQ(server.request_count_under("/b/"), 1u);
  EXPECT_EQ(server.total_requests(), 5u);

  const HttpResult last = http_get(kAgent, server.base_url() + "/a/info", {});
  EXPECT_EQ(response_of(last).body, "second");  // the last scripted reply stays
  const HttpResult unscripted = http_get(kAgent, server.base_url() + "/nothing", {});
  EXPECT_EQ(response_of(unscripted).status, 404);
}

TEST(HttpAgent, ManyThreadsAtOnce) {
  LoopbackHttpServer server;
  server.set_reply("/x", {200, "ok"});
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 4; ++j) {
        const HttpResult r = http_get(kAgent, server.base_url() + "/x", {});
        // Worker threads only add to the atomic counter. A transport error or a wrong body is left
        // out, so it shows as a total below 8 × 4 = 32 after the join.
        if (const auto* resp = std::get_if<HttpResponse>(&r); resp && resp->body == "ok") ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 32);
}

}  // namespace
}  // namespace fv
