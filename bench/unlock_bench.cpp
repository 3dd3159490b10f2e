// The vault's key derivation at the settings every new vault gets (Argon2id, 64 MiB, 3 passes,
// 1 lane), side by side with libargon2 called directly and with the argon2 command at the same
// settings, in interleaved rounds. Checks that all three give the same bytes.
//
//   unlock_bench [rounds]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/run_command.h"
#include "core/src/hex.h"
#include "src/apivault/vault_key.h"
#include "src/base/decimal.h"

namespace {

using fv::bench::median;

// All three derivations get this same passphrase, as their bytes could not match otherwise.
constexpr std::string_view kPassphrase = "correct horse battery staple";
// The argon2 command takes its salt as text: 16 printable bytes serve both.
constexpr std::string_view kSalt = "fv-unlock-bench!";

fv::VaultHeader production_header() {
  fv::VaultHeader header;
  // These three settings are repeated as text in the argon2 command's arguments in main: 65536 KiB
  // is 2^16, hence -m 16, with -t 3 and -p 1. Change both places together, or the final comparison
  // fails.
  header.m_kib = 65536;
  header.t = 3;
  header.p = 1;
  // The header's salt size sets the number of steps, so kSalt must have at least that many
  // characters.
  for (std::size_t i = 0; i < header.salt.size(); ++i) {
    header.salt[i] = static_cast<std::uint8_t>(kSalt[i]);
  }
  return header;
}

template <class F>
double seconds_of(F&& work) {
  // The steady clock is not moved by changes to the system time during a run.
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const auto asked = argc > 1 ? fv::parse_u64(argv[1]) : fv::parse_u64("7");
  // Text that does not parse, 0 and anything above 1000 all end up as 0 and lead to the usage
  // message.
  const int rounds = asked.ok() && *asked <= 1000 ? static_cast<int>(*asked) : 0;
  if (rounds <= 0) {
    std::fprintf(stderr, "usage: unlock_bench [rounds]\n");
    return 2;
  }
  const fv::VaultHeader header = production_header();
  const bool command = fv::bench::have_program("argon2");
  if (!command) std::printf("the argon2 command was not found: measured without it\n");
  // m = 2^16 KiB, as the command counts it.
  const std::vector<std::string> args = {
      "argon2", std::string(kSalt), "-id", "-t", "3", "-m", "16", "-p", "1", "-l", "32", "-r"};

  std::string ours_hex, libargon2_hex, command_hex;
  std::vector<double> ours, unlock, libargon2, cli;
  for (int round = 1; round <= rounds; ++round) {
    ours.push_back(seconds_of([&] {
      const auto stretched = fv::stretch_passphrase(kPassphrase, header);
      // The hex text outlives the round, for the comparison after the loop.
      if (stretched) ours_hex = fv::hex_encode(*stretched);
    }));
    unlock.push_back(seconds_of([&] { (void)fv::derive_vault_key(kPassphrase, header, {}); }));
    libargon2.push_back(seconds_of([&] {
      const auto stretched = fv::stretch_passphrase_libargon2(kPassphrase, header);
      if (stretched) libargon2_hex = fv::hex_encode(*stretched);
    }));
    std::printf("round %d: derivation %.3f s, whole key %.3f s, libargon2 %.3f s", round,
                ours.back(), unlock.back(), libargon2.back());
    if (command) {
      const auto run = fv::bench::run_command(args, std::string(kPassphrase));
      if (run && run->exit_code == 0) {
        cli.push_back(run->seconds);
        // Keeps only the first line; without a newline, find gives npos and substr keeps the whole
        // output.
        command_hex = run->output.substr(0, run->output.find('\n'));
        std::printf(", argon2 command %.3f s", run->seconds);
      }
    }
    std::printf("\n");
    // Shows each round as it ends, even when the output goes to a pipe.
    std::fflush(stdout);
  }

  // The check for empty text matters because two failed derivations would otherwise compare equal.
  // Without the command, agreement of the two in-process results is enough.
  const bool same =
      !ours_hex.empty() && ours_hex == libargon2_hex && (!command || ours_hex == command_hex);
  std::printf("\nArgon2id, 64 MiB, 3 passes, 1 lane: median of %d rounds\n", rounds);
  std::printf("%-40s %8.3f s\n", "vault derivation (libsodium)", median(ours));
  std::printf("%-40s %8.3f s\n", "derive_vault_key (derivation + HMAC)", median(unlock));
  std::printf("%-40s %8.3f s\n", "libargon2 in process", median(libargon2));
  if (command) {
    std::printf("%-40s %8.3f s\n", "argon2 command", median(cli));
    // Below 1 the vault's derivation is the faster: 0.45 s against 0.50 s prints 0.90.
    std::printf("\nderivation / argon2 command: %.2f\n", median(ours) / median(cli));
  }
  std::printf("same 32 bytes from all: %s\n", same ? "yes" : "NO");
  return same ? 0 : 1;
}
