#include "src/antelope/http_agent.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>
#include <vector>

#include "src/antelope/curl_ptr.h"
#include "src/base/decimal.h"

namespace fv {
namespace {

constexpr long kMaxRedirects = 5;
// Handles kept for later requests; more are opened only while several threads use the agent.
constexpr std::size_t kMaxIdleHandles = 4;

void init_curl_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// Each libcurl handle keeps its own open connections; a handle serves one request at a time, so
// a request takes an idle handle (or a new one) and gives it back afterwards. TLS sessions and
// name look-ups are shared between the handles.
struct HttpConnections {
  // Declared in this order so that the idle handles are cleaned up before the share they use,
  // and the share before the locks it calls.
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  CurlSharePtr share;
  std::mutex idle_mutex;
  std::vector<CurlEasyPtr> idle;
};

namespace {

void lock_share(CURL*, curl_lock_data data, curl_lock_access, void* user) {
  auto* connections = static_cast<HttpConnections*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) connections->share_locks[data].lock();
}

void unlock_share(CURL*, curl_lock_data data, void* user) {
  auto* connections = static_cast<HttpConnections*>(user);
  if (data >= 0 && data < CURL_LOCK_DATA_LAST) connections->share_locks[data].unlock();
}

// A handle taken for one request. It goes back to the agent with its options cleared, so no
// idle handle points at a finished request's buffers; its open connections stay.
class HandleLease {
 public:
  explicit HandleLease(HttpConnections* connections) : connections_(connections) {
    if (connections_ != nullptr) {
      std::lock_guard lock(connections_->idle_mutex);
      if (!connections_->idle.empty()) {
        handle_ = std::move(connections_->idle.back());
        connections_->idle.pop_back();
        return;
      }
    }
    handle_.reset(curl_easy_init());
    if (handle_ && connections_ != nullptr && connections_->share) {
      curl_easy_setopt(handle_.get(), CURLOPT_SHARE, connections_->share.get());
    }
  }
  ~HandleLease() {
    if (!handle_) return;
    curl_easy_reset(handle_.get());
    if (connections_ == nullptr) return;
    std::lock_guard lock(connections_->idle_mutex);
    if (connections_->idle.size() < kMaxIdleHandles) {
      connections_->idle.push_back(std::move(handle_));
    }
  }
  HandleLease(const HandleLease&) = delete;
  HandleLease& operator=(const HandleLease&) = delete;

  CURL* get() const { return handle_.get(); }

 private:
  HttpConnections* connections_;
  CurlEasyPtr handle_;
};

// One transfer's state, shared by the header and body callbacks. A new status line (after a
// redirect or a 100 Continue) starts a new response.
struct Transfer {
  const HttpBodyCaps* caps = nullptr;
  long status = 0;
  bool headers_done = false;
  std::string body;
  bool body_cut = false;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    t->status = 0;
    t->headers_done = false;
    t->body.clear();
    t->body_cut = false;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      // The digits that start the three-character status code; 0 when there are none.
      std::string_view code = line.substr(space + 1, 3);
      code = code.substr(0, code.find_first_not_of("0123456789"));
      const auto status = parse_u64(code);
      t->status = status.ok() ? static_cast<long>(*status) : 0;
    }
  } else if (line == "\r\n" || line == "\n") {
    t->headers_done = true;
  }
  return n;
}

// Keeps at most the cap for this response's status class; reaching past it ends the transfer,
// so nothing beyond the cap is ever buffered.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  const std::size_t cap = t->status >= 400 ? t->caps->error_body : t->caps->success_body;
  const std::size_t room = cap - std::min(cap, t->body.size());
  if (n > room) {
    t->body.append(data, room);
    t->body_cut = true;
    return 0;  // CURLE_WRITE_ERROR: stop reading
  }
  t->body.append(data, n);
  return n;
}

HttpResult perform(const HttpAgent& agent, const std::string& url, const std::string_view* body,
                   const HttpBodyCaps& caps) {
  init_curl_once();
  // Declared before the handle: it points at them until it is given back.
  Transfer transfer;
  transfer.caps = &caps;
  char error_text[CURL_ERROR_SIZE] = {};
  CurlSlistPtr headers;

  const HandleLease lease(agent.connections.get());
  CURL* c = lease.get();
  if (c == nullptr) return HttpTransportError{"cannot start an HTTP client"};

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // An HTTPS request never continues in plain text.
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR,
                   url.starts_with("https://") ? "https" : "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, agent.connect_timeout_ms);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, agent.total_timeout_ms);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  if (body != nullptr) {
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/json"));
    if (!headers) return HttpTransportError{"cannot start an HTTP client"};
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
  }

  const CURLcode code = curl_easy_perform(c);

  const bool redirect = transfer.status >= 300 && transfer.status < 400;
  if (code == CURLE_OK || (code == CURLE_WRITE_ERROR && transfer.body_cut)) {
    return HttpResponse{transfer.status, std::move(transfer.body), !transfer.body_cut, false};
  }
  // The headers of a final response arrived and then the body failed: a response whose body
  // could not be read, not a missing response. An interim 1xx alone is no response.
  if (transfer.headers_done && transfer.status >= 200 && !redirect &&
      code != CURLE_TOO_MANY_REDIRECTS) {
    return HttpResponse{transfer.status, std::move(transfer.body), false, true};
  }
  // libcurl's own detail names the host and the cause; its generic text is the fall-back.
  return HttpTransportError{error_text[0] != '\0' ? std::string(error_text)
                                                  : std::string(curl_easy_strerror(code))};
}

}  // namespace

std::shared_ptr<HttpConnections> make_http_connections() {
  init_curl_once();
  auto connections = std::make_shared<HttpConnections>();
  // Without a share the agent still keeps connections; only TLS sessions stay per handle.
  CurlSharePtr share(curl_share_init());
  if (share && curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lock_share) == CURLSHE_OK &&
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlock_share) == CURLSHE_OK &&
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, connections.get()) == CURLSHE_OK &&
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK) {
    connections->share = std::move(share);
  }
  return connections;
}

HttpResult http_post_json(const HttpAgent& agent, const std::string& url, std::string_view body,
                          const HttpBodyCaps& caps) {
  return perform(agent, url, &body, caps);
}

HttpResult http_get(const HttpAgent& agent, const std::string& url, const HttpBodyCaps& caps) {
  return perform(agent, url, nullptr, caps);
}

}  // namespace fv
