// The local console server: one request per connection, read under fixed size and time limits,
// checked for Host and token, then handed to the route table.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/src/result.h"
#include "core/src/secret.h"
#include "src/base/unique_fd.h"

namespace fv {

class SharedGuard;

inline constexpr std::string_view kConsoleAddress = "127.0.0.1";
inline constexpr std::uint16_t kConsolePort = 8064;

inline constexpr std::size_t kMaxLiveConnections = 16;
inline constexpr int kListenBacklog = 128;
inline constexpr int kReceiveTimeoutSecs = 5;
inline constexpr std::size_t kReadChunk = 2048;
inline constexpr std::size_t kMaxRequestBytes = 16384;
inline constexpr std::size_t kMaxBodyBytes = 4096;
inline constexpr std::chrono::milliseconds kAcceptRetryDelay{50};

// What every connection shares; fixed after start-up, so read without a lock.
struct ConsoleContext {
  SecretString page;  // carries the token
  std::string status_json;
  SecretString token;
  std::shared_ptr<SharedGuard> shared;
  bool pq_hybrid = false;
  // Settings of this run that a start at login goes without, told when it is turned on.
  std::vector<std::string> not_carried_at_login;
};

// The signer's slot copied out of the guard state, so that no device call and no vault lock is
// ever held together with the guard lock; the default slot when the state is unavailable.
std::uint8_t copy_slot(const ConsoleContext& context);

struct HttpRequest {
  std::string method;
  std::string path;
  std::string query;
  std::string host;
  SecretString token;
  SecretString body;  // may carry a PIN or a key
};

// Collects the bytes of one request and says when it is complete. A request may carry a PIN or
// a key: the bytes stay in one secret buffer that is never moved.
class RequestReader {
 public:
  enum class Progress { NeedMore, Complete, TooLarge };

  RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  Progress add(std::string_view chunk);
  std::string_view bytes() const { return bytes_.view(); }

 private:
  SecretString bytes_;
  std::optional<std::size_t> complete_at_;
};

// The announced body length of a header block, capped at the body limit; 0 when unreadable.
std::size_t content_length_of(std::string_view header_block);
// None when the bytes are no readable request (answered 400). The body is read as UTF-8 with
// each invalid subsequence replaced by U+FFFD.
std::optional<HttpRequest> parse_request(std::string_view bytes);

bool host_is_console(std::string_view host);
// Compares every byte before deciding, so the time taken does not tell where tokens differ.
bool token_matches(std::string_view given, std::string_view expected);

// Status line, eight header lines (the last two forbid framing), then the body; false when a
// write failed.
bool write_reply(int connection, std::string_view status, std::string_view body,
                 std::string_view content_type);
// 200 with {"ok":true}, or with the error body carrying the failure's message.
bool write_outcome(int connection, const Result<void, std::string>& outcome);

// A refused action: 200 OK with {"ok":false,"error":message}.
bool write_json_error(int connection, std::string_view message);

// Reads, checks and answers one request, then closes the connection.
bool handle_request(UniqueFd connection, const ConsoleContext& context);

// Serves the console on the listening socket for the life of the process.
[[noreturn]] void run_accept_loop(int listener, std::shared_ptr<const ConsoleContext> context);

}  // namespace fv
