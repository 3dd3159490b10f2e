/*
 * Runs the three YubiKey terminal flows and turns their outcomes into exit codes. Each flow first
 * gets its slot from allowed_slot_or_report and stops with 2 if that is refused. Check and
 * self-test open connections inside inner blocks and keep the results in optionals outside them,
 * so the device is released before results are printed or the operator is asked for input. Set-up
 * leaves connecting to setup_slot_key and prompts only between its calls. Errors from the device
 * layer pass through print_error and end the flow with 1.
 */
#include "src/yubikey/commands.h"

#include <unistd.h>
#include <array>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "core/src/hex.h"
#include "core/src/sha256.h"
#include "src/base/random.h"
#include "src/base/utf8.h"
#include "src/platform/child_process.h"
#include "src/yubikey/key_setup.h"
#include "src/yubikey/signing.h"
#include "src/yubikey/slot.h"

namespace fv {
namespace {

constexpr char kSelftestDomain[] = "FERROVANTIS-YUBIKEY-SELFTEST-v1";

// A line read byte by byte straight from the descriptor, so no stdio buffer keeps a copy of a
// PIN or key.
std::optional<SecretString> read_line_from_stdin() {
  SecretString line;
  for (;;) {
    char c = 0;
    // Reading one byte per call takes nothing beyond the line feed, so input typed ahead stays in
    // the descriptor for the next prompt.
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0) {
      // A signal that interrupts the read is no failure, so the line goes on where it was.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // End of input returns what was gathered, possibly an empty line. Only a read error gives
    // none.
    if (n == 0) break;
    line.push_back(c);
    // The line feed is kept in the result, so callers trim it or use a parser that skips white
    // space.
    if (c == '\n') break;
  }
  return line;
}

void print_error(const std::string& text) {
  // Flushing standard output first keeps earlier results above the error when both streams share a
  // terminal.
  std::fflush(stdout);
  std::fprintf(stderr, "✗ %s\n", text.c_str());
}

// The first step of every flow: a refused slot ends it with 2 before anything else is done.
std::optional<std::uint8_t> allowed_slot_or_report() {
  const std::uint8_t slot = piv_slot_from_env();
  if (auto allowed = check_slot_allowed(slot); !allowed) {
    print_error(yubikey_error_text(allowed.error()));
    return std::nullopt;
  }
  return slot;
}

}  // namespace

std::optional<SecretString> read_hidden_line(std::string_view prompt) {
  std::fflush(stdout);
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  // A failed stty does not stop the read; the flag only records whether there is an echo setting
  // to restore. A return placed between the two stty calls would leave the operator's terminal
  // without echo.
  const bool echo_off = run_and_wait("stty", {"-echo"});
  std::optional<SecretString> line = read_line_from_stdin();
  if (echo_off) run_and_wait("stty", {"echo"});
  // The operator's Return was not echoed.
  std::fputs("\n", stderr);
  std::fflush(stderr);
  return line;
}

int run_yubikey_check() {
  const auto slot = allowed_slot_or_report();
  if (!slot) return 2;

  // Both results are optionals because they are filled while the connection is open but used after
  // it is gone.
  std::optional<Result<SlotKeyInfo, YubiKeyError>> read;
  std::optional<Result<PinStatus, YubiKeyError>> pin_status;
  {
    auto connection = connect_yubikey();
    if (!connection) {
      print_error(yubikey_error_text(connection.error()));
      return 1;
    }
    read.emplace(read_slot_metadata(*connection, *slot));
    // The PIN status is asked for only once the metadata was read, so pin_status stays empty when
    // the metadata failed.
    if (*read) pin_status.emplace(read_pin_status(*connection));
  }
  const auto& metadata = *read;

  // The order of these tests matters: pin_status may be dereferenced only after the metadata
  // proved good. A metadata error is therefore the one reported.
  const YubiKeyError* error = nullptr;
  if (!metadata) {
    error = &metadata.error();
  } else if (!pin_status->ok()) {
    error = &pin_status->error();
  }
  if (error) {
    print_error(yubikey_error_text(*error));
    // An empty slot is the one error with an obvious next step, so the set-up command is shown as
    // well. The exit code is still 1.
    if (error->kind == YubiKeyErrorKind::SlotEmpty) {
      std::fputs("  Run: ferrovantis-console yubikey-setup\n", stderr);
    }
    return 1;
  }

  const SlotKeyInfo& info = metadata.value();
  const PinStatus& pin = pin_status->value();
  std::printf("✓ YubiKey found · Ferrovantis slot %s\n", format_hex_byte(*slot).c_str());
  std::printf("  XPR key     : %s\n", format_public_key(info.key).c_str());
  std::printf("  PIN policy  : %s\n", pin_policy_name(info.pin_policy).c_str());
  std::printf("  touch policy: %s\n", touch_policy_name(info.touch_policy).c_str());
  std::printf("  key origin  : %s\n", info.generated
                                          ? "generated on the YubiKey ✓"
                                          : "IMPORTED — consider regenerating on-device");
  if (pin.verified) {
    std::printf("  PIN attempts: (already verified this session)\n");
  } else {
    std::printf("  PIN attempts: %u left\n", static_cast<unsigned>(pin.tries_left));
  }
  std::printf("\nNothing was signed and no PIN was used. Slot 9a was not touched.\n");
  std::fflush(stdout);
  return 0;
}

int run_yubikey_setup(bool unattended) {
  const auto slot = allowed_slot_or_report();
  if (!slot) return 2;

  std::printf("Ferrovantis will create its own key INSIDE your YubiKey, in slot %s.\n",
              format_hex_byte(*slot).c_str());
  std::printf(
      "The private key is made on the YubiKey and can never leave it. Slot 9a (Brass Lantern),\n");
  std::printf("9c, 9d and 9e are never touched, and an existing key is never overwritten.\n");
  if (unattended) {
    std::printf(
        "\nPolicy: PIN NEVER + touch NEVER (Automatic mode — anything on this PC could make it "
        "sign).\n");
  } else {
    std::printf("\nPolicy: PIN ALWAYS + touch ALWAYS (One-tap — the safe default).\n");
  }
  std::fflush(stdout);

  std::fputs("\nCreate the key now? [y/N] ", stderr);
  std::fflush(stderr);
  // A read error becomes an empty answer, and so does end of input, and an empty answer counts as
  // no.
  const SecretString answer = read_line_from_stdin().value_or(SecretString());
  // The trimmed view points into the answer, which must therefore outlive it.
  const std::string_view trimmed = trim_white_space(answer.view());
  // The match is exact: "y", "Y" and "yes" create the key, while "Yes" or "YES" change nothing.
  const bool yes = trimmed == "y" || trimmed == "Y" || trimmed == "yes";
  if (!yes) {
    std::printf("Nothing changed.\n");
    std::fflush(stdout);
    return 1;
  }

  // The first try passes no key, so setup_slot_key falls back on the factory one.
  // ManagementKeyChanged comes back before any key is generated, which is why the whole call can
  // simply be repeated with a typed key. There is one such retry; a second failure is reported
  // below.
  auto result = setup_slot_key(*slot, std::nullopt, unattended);
  if (!result && result.error().kind == YubiKeyErrorKind::ManagementKeyChanged) {
    const std::optional<SecretString> line = read_hidden_line(
        "Your YubiKey's PIV management key was changed. Enter it (hex, not shown): ");
    std::optional<SecretBytes> key;
    // A failed read and text that isn't hex both leave the key empty and end with the same
    // message.
    if (line) key = parse_management_key(line->view());
    if (!key) {
      print_error("that isn't a hex management key — nothing changed");
      return 1;
    }
    // The span only borrows the key bytes, so the key has to live until this call returns.
    result = setup_slot_key(*slot, std::span<const std::uint8_t>(*key), unattended);
  }
  if (!result) {
    print_error(yubikey_error_text(result.error()));
    return 1;
  }

  const SignerInfo& info = result.value();
  std::printf("✓ Done. Ferrovantis key created on the YubiKey: %s\n",
              format_public_key(info.key).c_str());
  std::printf("  PIN %s / touch %s · slot %s\n", pin_policy_name(info.pin_policy).c_str(),
              touch_policy_name(info.touch_policy).c_str(), format_hex_byte(*slot).c_str());
  std::printf("\nNext: do the same on your BACKUP YubiKey, then open the Ferrovantis cockpit.\n");
  std::fflush(stdout);
  return 0;
}

int run_yubikey_selftest() {
  const auto slot = allowed_slot_or_report();
  if (!slot) return 2;

  // A failing random source leaves zeros: the test still proves the device signs.
  std::array<std::uint8_t, 32> random{};
  (void)fill_random(random);
  // The "- 1" drops the literal's terminating zero: 31 bytes of text and 32 random bytes make a
  // 63-byte message. The fixed text in front ties the hash to a self-test.
  std::vector<std::uint8_t> message(kSelftestDomain, kSelftestDomain + sizeof kSelftestDomain - 1);
  message.insert(message.end(), random.begin(), random.end());
  const Sha256Digest challenge = sha256(message);

  std::optional<Result<SlotKeyInfo, YubiKeyError>> read;
  {
    auto first = connect_yubikey();
    if (!first) {
      print_error(yubikey_error_text(first.error()));
      return 1;
    }
    read.emplace(read_slot_metadata(*first, *slot));
  }
  auto& metadata = *read;
  if (!metadata) {
    print_error(yubikey_error_text(metadata.error()));
    return 1;
  }

  // Prompts happen between the two connections, with no PC/SC transaction held.
  std::optional<SecretString> pin;
  // With a PIN policy of Never the operator isn't asked, and sign_digest gets no PIN at all.
  if (metadata->pin_policy.kind != PinPolicyKind::Never) {
    const std::optional<SecretString> line = read_hidden_line("PIV PIN (not shown): ");
    // Trimming removes the line feed that read_hidden_line keeps. A failed read leaves the PIN
    // unset and the flow goes on without one.
    if (line) pin.emplace(trim_white_space(line->view()));
  }
  if (metadata->touch_policy.kind == TouchPolicyKind::Always ||
      metadata->touch_policy.kind == TouchPolicyKind::Cached) {
    std::fputs("👉 Touch your YubiKey when it blinks…\n", stderr);
    std::fflush(stderr);
  }

  std::optional<Result<SignedDigest, YubiKeyError>> signing;
  {
    auto second = connect_yubikey();
    if (!second) {
      print_error(yubikey_error_text(second.error()));
      return 1;
    }
    // The view passed here points into pin, so pin may be reset only after this call.
    signing.emplace(sign_digest(*second, *slot, challenge,
                                pin ? std::optional<std::string_view>(pin->view()) : std::nullopt));
  }
  // The PIN is dropped as soon as signing is over, before either outcome is printed.
  pin.reset();
  auto& signed_digest = *signing;
  if (!signed_digest) {
    print_error(yubikey_error_text(signed_digest.error()));
    return 1;
  }

  const std::string& text = signed_digest->signature_text;
  std::printf("✓ YubiKey signed a test challenge and the signature VERIFIED against %s\n",
              format_public_key(signed_digest->key).c_str());
  // Only the first 40 characters are shown; substr copes with a shorter text.
  std::printf("  %s…\n", text.substr(0, 40).c_str());
  std::printf("  (test challenge only — not a transaction, nothing sent to any chain)\n");
  std::fflush(stdout);
  return 0;
}

}  // namespace fv
