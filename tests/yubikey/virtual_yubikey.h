// Test support: the real pcscd with virtual YubiKeys behind it, started through the
// functional-test fixture, and the cards' control channels.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace fv::test {

class VirtualCard {
 public:
  explicit VirtualCard(int control_port) : port_(control_port) {}

  // One control request; fails the calling test on an error reply.
  nlohmann::json request(const std::string& method, const std::string& path,
                         const nlohmann::json& body = nlohmann::json::object()) const;

  nlohmann::json state() const { return request("GET", "/state"); }
  void patch(const nlohmann::json& body) const { request("POST", "/state", body); }
  void fault(const nlohmann::json& body) const { request("POST", "/fault", body); }
  void touch(const std::string& mode, const std::string& timeout_sw = "6982") const;
  void chaining(int piece) const { request("POST", "/chaining", {{"piece", piece}}); }
  void signature_s(const std::string& mode) const { request("POST", "/signature", {{"s", mode}}); }
  // Commands the card received since the last clear, as lower-case hex.
  std::vector<std::string> commands() const;
  // The same commands, each with the card's answer (lower-case hex).
  std::vector<std::pair<std::string, std::string>> exchanges() const;
  void clear_log() const { request("POST", "/log/clear"); }
  // Factory state: default PIN, PUK and 3DES management key, three tries, empty key slots,
  // no faults, touch given, whole replies, random S.
  void restore_factory_state() const;

 private:
  int port_;
};

// Starts pcscd and the cards described by `config` (the fixture's JSON) and points this
// process's PC/SC client at it. Must run before the process's first PC/SC call.
class PcscFixture {
 public:
  explicit PcscFixture(const nlohmann::json& config);
  ~PcscFixture();
  PcscFixture(const PcscFixture&) = delete;
  PcscFixture& operator=(const PcscFixture&) = delete;

  bool started() const { return started_; }
  const std::string& failure() const { return failure_; }
  // Why pcscd cannot run here in a place of its own (empty when it can): the tests skip then.
  const std::string& unavailable() const { return unavailable_; }
  const std::vector<VirtualCard>& cards() const { return cards_; }
  const nlohmann::json& description() const { return description_; }

 private:
  bool started_ = false;
  std::string failure_;
  std::string unavailable_;
  int pid_ = -1;
  int stdin_fd_ = -1;
  std::vector<VirtualCard> cards_;
  nlohmann::json description_;
};

}  // namespace fv::test
