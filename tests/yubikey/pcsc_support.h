// Helpers shared by the tests that run against the virtual YubiKey through pcscd.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include "src/yubikey/transport.h"
#include "tests/yubikey/pcsc_layout.h"
#include "tests/yubikey/soft_p256.h"
#include "tests/yubikey/test_bytes.h"

namespace fv::test {

using Json = nlohmann::json;

class OneYubiKeyTest : public ::testing::Test {
 protected:
  void SetUp() override { card(0).restore_factory_state(); }

  // Puts a P-256 key (or the given spec) into a slot and clears the command log.
  void put_key(const std::string& slot, Json spec) const {
    card(0).patch({{"slots", {{slot, std::move(spec)}}}});
    card(0).clear_log();
  }

  std::vector<std::uint8_t> slot_point(const std::string& slot) const {
    const Json state = card(0).state();
    const Json key = state.value("slots", Json::object()).value(slot, Json::object());
    const Json point = key.is_object() ? key.value("publicKey", Json()) : Json();
    if (!point.is_string()) {
      ADD_FAILURE() << "slot " << slot << " holds no key: " << state.dump();
      return {};
    }
    return hex(point.get<std::string>());
  }

  // Commands with this INS byte, in order.
  std::vector<std::string> commands_with(std::uint8_t ins) const {
    char wanted[3];
    std::snprintf(wanted, sizeof wanted, "%02x", ins);
    std::vector<std::string> out;
    for (const std::string& command : card(0).commands()) {
      if (command.size() >= 4 && command.compare(2, 2, wanted) == 0) out.push_back(command);
    }
    return out;
  }

  // Opens a connection with the PIV application selected and the log cleared.
  template <class F>
  auto in_connection(F&& operation) const {
    auto connection = connect_yubikey();
    EXPECT_TRUE(connection.ok()) << yubikey_error_text(connection.error());
    // The PIN commands need the application selected, as every real caller does first.
    EXPECT_TRUE(select_piv(connection.value()).ok());
    card(0).clear_log();
    auto result = operation(connection.value());
    return result;
  }
};

// A software P-256 key pair for independent checks.
inline std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> public_pkey(
    const std::vector<std::uint8_t>& point) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), &EVP_PKEY_CTX_free);
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<std::uint8_t*>(point.data()), point.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  return {key, &EVP_PKEY_free};
}

}  // namespace fv::test
