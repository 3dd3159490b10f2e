#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/src/hex.h"
#include "src/apivault/vault_format.h"
#include "src/apivault/vault_json.h"
#include "src/apivault/vault_key.h"
#include "src/apivault/vault_store.h"
#include "src/base/files.h"
#include "src/base/text.h"
#include "src/yubikey/p256.h"
#include "tests/apivault/vault_test_support.h"
#include "tests/support/scoped_env.h"

namespace fv {
namespace {

using json = nlohmann::json;
using test::cheap_header;
using test::entry;
using test::TempHome;

constexpr std::string_view kPass = "correct horse battery";
constexpr std::string_view kWrongKey = "wrong passphrase or YubiKey (or the file was changed)";
constexpr std::string_view kUnsafe = "vault file has unsafe key settings — refusing to open it";

std::string ascii_lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

UnlockedVault make_vault(VaultHeader header, std::vector<VaultEntry> entries = {},
                         const VaultDevice* device = nullptr) {
  std::optional<YubiKeyAccess> access;
  if (device) access = YubiKeyAccess{device, std::nullopt};
  auto key = derive_vault_key(kPass, header, access);
  EXPECT_TRUE(key) << key.error();
  return UnlockedVault{std::move(entries), header, std::move(*key), std::nullopt};
}

// Saves the vault, which then owns the file it wrote, and returns the file's text.
std::string saved_text(const TempHome& home, UnlockedVault& vault) {
  const auto saved = save_vault_to(test::vault_path(home), vault, &vault.file_digest);
  EXPECT_TRUE(saved) << saved.error().message;
  return test::read_text(test::vault_path(home));
}

std::string saved_text(const TempHome& home, UnlockedVault&& vault) {
  return saved_text(home, vault);
}

TEST(VaultFile, EmptyVaultHasTheExactFormAndOneBlockOfCiphertext) {
  TempHome home;
  UnlockedVault vault = make_vault(cheap_header(0xab));
  const std::string text = saved_text(home, vault);
  const json doc = json::parse(text);
  EXPECT_EQ(doc["ct"].get<std::string>().size(), 8224u);
  EXPECT_EQ(doc["nonce"].get<std::string>().size(), 48u);
  const std::string ct = doc["ct"];
  const std::string nonce = doc["nonce"];
  EXPECT_EQ(text,
            "{\"ct\":\"" + ct +
                "\",\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":19456,\"p\":1,"
                "\"salt\":\"abababababababababababababababab\",\"t\":1},\"nonce\":\"" +
                nonce + "\",\"yubikey\":null}");
  EXPECT_EQ(ct, ascii_lower(ct));
  struct stat info {};
  ASSERT_EQ(::stat(test::vault_path(home).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_FALSE(std::filesystem::exists(test::vault_path(home).string() + ".tmp"));
}

TEST(VaultFile, SealedLengthIsTheNextWholeBlock) {
  const std::pair<std::size_t, std::size_t> cases[] = {
      {2, 4096}, {4095, 4096}, {4096, 8192}, {8191, 8192}, {262144, 266240}};
  for (const auto& [json_bytes, sealed] : cases) {
    EXPECT_EQ(vault_sealed_length(json_bytes), sealed) << json_bytes;
  }
  EXPECT_TRUE(padded_vault_plaintext(std::string(262144, 'x')));
  EXPECT_FALSE(padded_vault_plaintext(std::string(262145, 'x')));
  const auto padded = padded_vault_plaintext("[]");
  ASSERT_TRUE(padded);
  EXPECT_EQ(padded->size(), 4096u);
  EXPECT_EQ((*padded)[2], ' ');
  EXPECT_EQ(padded->back(), ' ');
}

TEST(VaultFile, PlaintextOfExactlyTheLimitIsSealedAndOneMoreByteIsRefused) {
  TempHome home;
  const std::size_t base = vault_entries_json({entry("", "", "")}).size();
  UnlockedVault vault = make_vault(cheap_header());
  vault.entries.push_back(entry("", "", std::string(kVaultMaxJsonBytes - base, 'k')));
  ASSERT_EQ(vault_entries_json(vault.entries).size(), kVaultMaxJsonBytes);
  const json doc = json::parse(saved_text(home, vault));
  EXPECT_EQ(doc["ct"].get<std::string>().size(), 2u * (266240 + 16));

  vault.entries[0].secret.push_back('k');
  const auto saved = save_vault_to(test::vault_path(home), vault);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message, "too much data for the vault");
  EXPECT_EQ(saved.error().failure, VaultSaveFailure::kNotWritten);
}

TEST(VaultFile, TheLargestFileThisProgramWritesIsReadBack) {
  VaultHeader header = cheap_header();
  header.m_kib = header.t = header.p = UINT32_MAX;  // the longest numbers
  header.yubikey = VaultYubiKeyPart{0x9d, {}};
  const std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  const std::vector<std::uint8_t> sealed(vault_sealed_length(kVaultMaxJsonBytes) + 16, 0xff);
  const std::string text = vault_file_text(header, nonce, sealed);
  EXPECT_LE(text.size(), kVaultMaxFileBytes);

  TempHome home;
  const std::filesystem::path path = test::vault_path(home);
  std::filesystem::create_directories(path.parent_path());
  test::write_text(path, text);
  const auto read = read_vault_file(path);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(**read, text);
}

TEST(VaultFile, ReadingRefusesAnythingButAVaultSizedRegularUtf8File) {
  TempHome home;
  const std::filesystem::path path = test::vault_path(home);
  std::filesystem::create_directories(path.parent_path());
  const auto missing = read_vault_file(path);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  const std::string too_large = "apikey-vault.fvv is larger than " +
                                std::to_string(kVaultMaxFileBytes) + " bytes — refusing to read it";
  const struct {
    const char* what;
    std::function<void()> plant;
    std::string message;
  } cases[] = {
      {"text that is not UTF-8", [&] { test::write_text(path, "{\"ct\":\"\xC3(\"}"); },
       "apikey-vault.fvv is not UTF-8 text — refusing to read it"},
      {"a folder", [&] { std::filesystem::create_directory(path); },
       "apikey-vault.fvv can't be read — " + os_error_text(EISDIR)},
      {"a pipe", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
       "apikey-vault.fvv is not a regular file — refusing to read it"},
      {"a link to a device", [&] { std::filesystem::create_symlink("/dev/zero", path); },
       "apikey-vault.fvv is a symbolic link — refusing to follow it"},
      {"a link to a real vault file",
       [&] {
         test::write_text(home.path() / "elsewhere", "{}");
         std::filesystem::create_symlink(home.path() / "elsewhere", path);
       },
       "apikey-vault.fvv is a symbolic link — refusing to follow it"},
      {"one byte more than the largest vault file",
       [&] { test::write_text(path, std::string(kVaultMaxFileBytes + 1, ' ')); }, too_large},
      {"300 MB",
       [&] {
         test::write_text(path, "");
         ASSERT_EQ(::truncate(path.c_str(), 300LL * 1000 * 1000), 0);
       },
       too_large},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(path);
    c.plant();
    const auto read = read_vault_file(path);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.message);
  }

  // The system's reasons name the file too.
  std::filesystem::remove_all(path.parent_path());
  test::write_text(path.parent_path(), "a file where the folder belongs");
  EXPECT_EQ(read_vault_file(path).error(),
            "apikey-vault.fvv can't be read — " + os_error_text(ENOTDIR));
}

TEST(VaultFile, HeaderParsingAcceptsOnlyTheDefinedForm) {
  const std::string salt = "00112233445566778899aabbccddeeff";
  const auto file = [&](std::string kdf_extra, std::string rest) {
    return "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":65536,\"t\":3,\"p\":1" +
           kdf_extra + "}" + rest + "}";
  };
  const std::string salt_member = ",\"salt\":\"" + salt + "\"";
  const std::string epk(130, 'A');

  const auto plain = parse_vault_header(file(salt_member, ""));
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->yubikey);
  EXPECT_EQ(plain->m_kib, 65536u);
  const auto with_null = parse_vault_header(file(salt_member, ",\"yubikey\":null"));
  ASSERT_TRUE(with_null);
  EXPECT_EQ(vault_header_line(*with_null), vault_header_line(*plain));
  EXPECT_EQ(vault_header_line(*plain), "FVV1|argon2id|65536|3|1|" + salt + "|none");

  const auto bound = parse_vault_header(
      file(salt_member, ",\"yubikey\":{\"slot\":\"9A\",\"epk\":\"" + epk + "\"}"));
  ASSERT_TRUE(bound);
  ASSERT_TRUE(bound->yubikey);
  EXPECT_EQ(bound->yubikey->slot, 0x9a);
  EXPECT_EQ(vault_header_line(*bound),
            "FVV1|argon2id|65536|3|1|" + salt + "|9a:" + ascii_lower(epk));

  const std::string refused[] = {
      "not json",
      "[]",
      file(salt_member, ",\"yubikey\":{}"),
      file(salt_member, ",\"yubikey\":{\"slot\":\"9\",\"epk\":\"" + epk + "\"}"),
      file(salt_member, ",\"yubikey\":{\"slot\":\"9a\",\"epk\":\"" + epk.substr(1) + "\"}"),
      file(salt_member, ",\"yubikey\":true"),
      file(",\"salt\":\"" + salt.substr(1) + "\"", ""),
      file(",\"salt\":\"" + salt.substr(2) + "zz\"", ""),
      file("", ""),
      "{\"format\":\"FVV2\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":1,\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":1,\"t\":1,\"p\":1" + salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2i\",\"m_kib\":1,\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":65536.0,\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":-1,\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":4294967296,\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":\"65536\",\"t\":1,\"p\":1" +
          salt_member + "}}",
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":1,\"p\":1" + salt_member + "}}",
  };
  for (const std::string& text : refused) {
    const auto header = parse_vault_header(text);
    ASSERT_FALSE(header) << text;
    EXPECT_EQ(header.error(), "not a Ferrovantis vault file") << text;
  }
  const auto largest = parse_vault_header(
      "{\"format\":\"FVV1\",\"kdf\":{\"alg\":\"argon2id\",\"m_kib\":4294967295,\"t\":0,\"p\":0" +
      salt_member + "}}");
  ASSERT_TRUE(largest);
  EXPECT_EQ(largest->m_kib, 4294967295u);
}

TEST(VaultFile, NonceMustBeExactly48HexDigitsOfEitherCase) {
  EXPECT_TRUE(parse_vault_nonce(std::string(48, 'a')));
  EXPECT_TRUE(parse_vault_nonce(std::string(48, 'F')));
  EXPECT_FALSE(parse_vault_nonce(std::string(47, 'a')));
  EXPECT_FALSE(parse_vault_nonce(std::string(49, 'a')));
  EXPECT_FALSE(parse_vault_nonce(std::string(46, 'a') + "g0"));
}

TEST(VaultKey, SettingsOutsideTheBoundsAreRefusedBeforeAnyWork) {
  struct Case {
    std::uint32_t m_kib, t, p;
  };
  const Case refused[] = {{19455, 1, 1},  {1048577, 1, 1}, {19456, 0, 1},
                          {19456, 11, 1}, {19456, 1, 0},   {19456, 1, 5}};
  for (const Case& c : refused) {
    VaultHeader header = cheap_header();
    header.m_kib = c.m_kib;
    header.t = c.t;
    header.p = c.p;
    const auto key = derive_vault_key(kPass, header, std::nullopt);
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), kUnsafe);
  }
  VaultHeader four_lanes = cheap_header();
  four_lanes.p = 4;
  const auto key = derive_vault_key(kPass, four_lanes, std::nullopt);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key->size(), 32u);
}

TEST(VaultKey, OneLaneGivesTheSameBytesFromLibsodiumAsFromLibargon2) {
  struct Case {
    std::string passphrase;
    std::uint32_t m_kib, t;
  };
  std::string multibyte;
  for (int i = 0; i < 150; ++i) multibyte += "\xc3\xa9";
  const Case cases[] = {
      {"", 19456, 1},
      {std::string(kPass), 19456, 1},
      {multibyte, 19456, 2},
      {std::string(1000, 'p'), 20000, 1},
      {std::string(kPass), 65536, 3},  // what every new vault gets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.passphrase.size());
    VaultHeader header = cheap_header();
    for (std::uint8_t i = 0; i < header.salt.size(); ++i) header.salt[i] = i;
    header.m_kib = c.m_kib;
    header.t = c.t;
    const auto fast = stretch_passphrase(c.passphrase, header);
    const auto portable = stretch_passphrase_libargon2(c.passphrase, header);
    ASSERT_TRUE(fast) << fast.error();
    ASSERT_TRUE(portable) << portable.error();
    EXPECT_EQ(fast->size(), 32u);
    EXPECT_EQ(*fast, *portable);
  }
  // More lanes go to libargon2, and the lane count changes the bytes.
  VaultHeader two_lanes = cheap_header();
  two_lanes.p = 2;
  const auto two = stretch_passphrase(kPass, two_lanes);
  const auto one = stretch_passphrase(kPass, cheap_header());
  ASSERT_TRUE(two);
  ASSERT_TRUE(one);
  EXPECT_EQ(*two, *stretch_passphrase_libargon2(kPass, two_lanes));
  EXPECT_NE(*two, *one);
}

TEST(VaultKey, YubiKeyVaultNeedsTheDeviceAndGivesADifferentKey) {
  test::SoftYubiKey soft;
  const VaultDevice device = soft.device();
  VaultHeader bound = cheap_header();
  bound.yubikey = VaultYubiKeyPart{0x82, *p256_public_point(std::array<std::uint8_t, 32>{1})};

  const auto withheld = derive_vault_key(kPass, bound, std::nullopt);
  ASSERT_FALSE(withheld);
  EXPECT_EQ(withheld.error(), "this vault also needs your YubiKey");
  EXPECT_EQ(soft.agreements, 0);

  const auto with_device = derive_vault_key(kPass, bound, YubiKeyAccess{&device, std::nullopt});
  const auto passphrase_only = derive_vault_key(kPass, cheap_header(), std::nullopt);
  ASSERT_TRUE(with_device);
  ASSERT_TRUE(passphrase_only);
  EXPECT_EQ(soft.agreements, 1);
  EXPECT_NE(*with_device, *passphrase_only);

  soft.pin = "123456";
  const auto no_pin = derive_vault_key(kPass, bound, YubiKeyAccess{&device, std::nullopt});
  ASSERT_FALSE(no_pin);
  EXPECT_EQ(no_pin.error(), "this slot needs the PIV PIN");
}

// Known answers from the curve's published constants: 1 x G is the generator, and x(2G) was
// computed apart from this code (affine doubling in big-integer arithmetic).
TEST(VaultKey, KeyAgreementGivesTheKnownP256Answers) {
  const auto generator = decode_hex(
      "04"
      "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
      "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5");
  const auto x_of_2g =
      decode_hex("7cf27b188d034f7e8a52380304b51ac3c08969e277f21b35a60b48fc47669978");
  const auto order = decode_hex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  ASSERT_TRUE(generator && x_of_2g && order);
  std::array<std::uint8_t, 65> g{};
  std::copy(generator->begin(), generator->end(), g.begin());

  std::array<std::uint8_t, 32> one{};
  one[31] = 1;
  const auto public_point = p256_public_point(one);
  ASSERT_TRUE(public_point);
  EXPECT_EQ(*public_point, g);

  std::array<std::uint8_t, 32> two{};
  two[31] = 2;
  const auto shared = p256_shared_x(two, g);
  ASSERT_TRUE(shared);
  EXPECT_EQ(hex_encode(*shared), hex_encode(*x_of_2g));

  // Zero and the group order are no scalars: both operations refuse them.
  std::array<std::uint8_t, 32> n{};
  std::copy(order->begin(), order->end(), n.begin());
  for (const auto& bad : {std::array<std::uint8_t, 32>{}, n}) {
    EXPECT_FALSE(p256_public_point(bad));
    EXPECT_FALSE(p256_shared_x(bad, g));
  }
}

TEST(VaultFile, SavedVaultOpensWithItsEntriesAndOnlyNonceAndCiphertextChangeBetweenSaves) {
  TempHome home;
  std::vector<VaultEntry> entries;
  entries.push_back(entry("Main \"quoted\" key \\ ü", "Anthropic", "sk-ant-secret-value-1234"));
  entries.push_back(entry("Second", "Other", "abc\ndef"));
  UnlockedVault vault = make_vault(cheap_header(), std::move(entries));
  const std::string first = saved_text(home, vault);
  const std::string second = saved_text(home, vault);
  json a = json::parse(first);
  json b = json::parse(second);
  EXPECT_NE(a["nonce"], b["nonce"]);
  EXPECT_NE(a["ct"], b["ct"]);
  a.erase("nonce"), a.erase("ct"), b.erase("nonce"), b.erase("ct");
  EXPECT_EQ(a, b);

  const VaultDevice unused;
  const auto opened = open_vault(second, kPass, std::nullopt, unused);
  ASSERT_TRUE(opened) << opened.error();
  ASSERT_EQ(opened->entries.size(), 2u);
  EXPECT_EQ(opened->entries[0].label, "Main \"quoted\" key \\ ü");
  EXPECT_EQ(opened->entries[0].secret.view(), "sk-ant-secret-value-1234");
  EXPECT_EQ(opened->entries[1].secret.view(), "abc\ndef");
  EXPECT_EQ(opened->key, vault.key);

  const auto wrong = open_vault(second, "another passphrase", std::nullopt, unused);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error(), kWrongKey);
}

TEST(VaultFile, UpperCaseHexOpensAndTheNextSaveWritesLowerCase) {
  TempHome home;
  json doc = json::parse(
      saved_text(home, make_vault(cheap_header(0xcd), {entry("k", "AWS", "AKIAEXAMPLE")})));
  for (const char* member : {"ct", "nonce"}) {
    std::string value = doc[member];
    for (char& c : value) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    doc[member] = value;
  }
  doc["kdf"]["salt"] = "CDCDCDCDCDCDCDCDCDCDCDCDCDCDCDCD";
  test::write_text(test::vault_path(home), doc.dump());
  auto opened = open_vault(doc.dump(), kPass, std::nullopt, VaultDevice{});
  ASSERT_TRUE(opened) << opened.error();
  const json rewritten = json::parse(saved_text(home, *opened));
  for (const std::string& hex :
       {rewritten["ct"].get<std::string>(), rewritten["nonce"].get<std::string>(),
        rewritten["kdf"]["salt"].get<std::string>()}) {
    EXPECT_EQ(hex, ascii_lower(hex));
  }
  EXPECT_EQ(rewritten["kdf"]["salt"], "cdcdcdcdcdcdcdcdcdcdcdcdcdcdcdcd");
}

TEST(VaultFile, DamagedNonceOrCiphertextIsReportedBeforeTheKeyIsDerived) {
  TempHome home;
  const json good = json::parse(saved_text(home, make_vault(cheap_header())));
  // Unsafe settings would be reported by the derivation; "damaged" proves it never ran.
  json base = good;
  base["kdf"]["m_kib"] = 1;
  const auto with = [&](const char* member, std::string value) {
    json doc = base;
    doc[member] = value;
    return doc.dump();
  };
  const std::string nonce = good["nonce"];
  const std::string ct = good["ct"];
  const std::string damaged[] = {with("nonce", nonce.substr(1)), with("nonce", nonce + "0"),
                                 with("ct", ct.substr(1)), with("ct", ct + "zz")};
  for (const std::string& text : damaged) {
    const auto opened = open_vault(text, kPass, std::nullopt, VaultDevice{});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "vault file is damaged");
  }
  json missing_nonce = base;
  missing_nonce.erase("nonce");
  EXPECT_EQ(open_vault(missing_nonce.dump(), kPass, std::nullopt, VaultDevice{}).error(),
            "vault file is damaged");
  EXPECT_EQ(open_vault(base.dump(), kPass, std::nullopt, VaultDevice{}).error(), kUnsafe);
  json short_ct = good;
  short_ct["ct"] = std::string(30, '0');
  EXPECT_EQ(open_vault(short_ct.dump(), kPass, std::nullopt, VaultDevice{}).error(), kWrongKey);

  // The JSON reader would stop at a NUL byte and never see what follows it.
  for (const std::string& tail : {std::string("\0", 1), std::string("\0junk", 5)}) {
    const auto opened = open_vault(base.dump() + tail, kPass, std::nullopt, VaultDevice{});
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error(), "vault file is damaged");
  }
}

TEST(VaultFile, ChangingAnyHeaderValueMakesTheFileFailToOpen) {
  TempHome home;
  test::SoftYubiKey soft;
  const VaultDevice device = soft.device();
  VaultHeader bound = cheap_header();
  bound.yubikey = VaultYubiKeyPart{0x82, *p256_public_point(std::array<std::uint8_t, 32>{9})};
  const json good = json::parse(saved_text(home, make_vault(bound, {}, &device)));
  ASSERT_TRUE(open_vault(good.dump(), kPass, std::nullopt, device));

  std::vector<json> tampered(6, good);
  tampered[0]["kdf"]["m_kib"] = 19457;
  tampered[1]["kdf"]["t"] = 2;
  tampered[2]["kdf"]["p"] = 2;
  tampered[3]["kdf"]["salt"] = std::string(32, '1');
  tampered[4]["yubikey"]["slot"] = "9c";
  tampered[5]["yubikey"]["epk"] = hex_encode(*p256_public_point(std::array<std::uint8_t, 32>{10}));
  for (const json& doc : tampered) {
    const auto opened = open_vault(doc.dump(), kPass, std::nullopt, device);
    ASSERT_FALSE(opened) << doc.dump();
    EXPECT_EQ(opened.error(), kWrongKey);
  }
  json unbound = good;
  unbound["yubikey"] = nullptr;
  EXPECT_EQ(open_vault(unbound.dump(), kPass, std::nullopt, device).error(), kWrongKey);
}

TEST(VaultFile, ContentsThatAreNoJsonArrayAreDamaged) {
  const VaultHeader header = cheap_header();
  const auto key = derive_vault_key(kPass, header, std::nullopt);
  ASSERT_TRUE(key);
  const std::array<std::uint8_t, kVaultNonceBytes> nonce{};
  const std::string contents[] = {"{}", "[", "not json", "[1,]", std::string("[\"\xff\"]")};
  for (const std::string& plain : contents) {
    const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
    const auto sealed = seal_vault_bytes(bytes, *key, nonce, vault_header_line(header));
    ASSERT_TRUE(sealed);
    const auto opened =
        open_vault(vault_file_text(header, nonce, *sealed), kPass, std::nullopt, VaultDevice{});
    ASSERT_FALSE(opened) << plain;
    EXPECT_EQ(opened.error(), "vault contents are damaged");
  }
}

TEST(VaultFile, TemporaryFileIsOwnerOnlyEvenWhenALeftoverOneWasWider) {
  TempHome home;
  std::filesystem::create_directories(test::vault_path(home).parent_path());
  const std::string tmp = test::vault_path(home).string() + ".tmp";
  test::write_text(tmp, "leftover");
  ::chmod(tmp.c_str(), 0644);
  const std::string text = saved_text(home, make_vault(cheap_header()));
  struct stat info {};
  ASSERT_EQ(::stat(test::vault_path(home).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_NE(text.find("\"format\":\"FVV1\""), std::string::npos);
}

// The open vault knows its file by the digest of its bytes: the ones it opened, then the ones it
// last wrote, and no others. A vault never saved owns only an empty place.
TEST(VaultFile, OnlyTheBytesAVaultOpenedOrLastWroteAreItsFile) {
  TempHome home;
  const std::filesystem::path path = test::vault_path(home);
  UnlockedVault vault = make_vault(cheap_header());
  EXPECT_TRUE(vault_file_unchanged(path, vault));
  std::optional<Sha256Digest> written;
  ASSERT_TRUE(save_vault_to(path, vault, &written));
  ASSERT_TRUE(written);
  EXPECT_FALSE(vault_file_unchanged(path, vault));
  const auto again = save_vault_to(path, vault);  // a file is there now that it does not own
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().failure, VaultSaveFailure::kNotOwnFile);
  vault.file_digest = written;
  EXPECT_TRUE(vault_file_unchanged(path, vault));

  const std::string text = test::read_text(path);
  const auto opened = open_vault(text, kPass, std::nullopt, VaultDevice{});
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->file_digest, written);

  test::write_text(path, text + " ");
  EXPECT_FALSE(vault_file_unchanged(path, vault));
  std::filesystem::remove(path);
  EXPECT_FALSE(vault_file_unchanged(path, vault));
  test::write_text(path, text);
  EXPECT_TRUE(vault_file_unchanged(path, vault));
}

TEST(VaultFile, FolderThatCannotBeMadeGivesTheSystemsTextWithTheFilesName) {
  TempHome home;
  test::write_text(home.path() / ".config", "a file where the folder belongs");
  const auto saved = save_vault_to(test::vault_path(home), make_vault(cheap_header()));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message,
            "apikey-vault.fvv can't be saved — its folder can't be made: " + os_error_text(EEXIST));

  // A folder at the temporary name cannot be replaced by a file.
  std::filesystem::remove(home.path() / ".config");
  std::filesystem::create_directories(test::vault_path(home).string() + ".tmp/inside");
  EXPECT_EQ(save_vault_to(test::vault_path(home), make_vault(cheap_header())).error().message,
            "apikey-vault.fvv can't be saved — " + os_error_text(EISDIR));
}

// USERPROFILE stands in only for a HOME that is not set; an empty or relative one of either is no
// home folder, and the vault then has no place.
TEST(VaultFile, TheVaultLivesInTheHomeFolderOnly) {
  const struct {
    const char* home;
    const char* profile;
    std::optional<std::string> path;
  } cases[] = {
      {"/home/op", "/profile", "/home/op/.config/ferrovantis/apikey-vault.fvv"},
      {nullptr, "/profile", "/profile/.config/ferrovantis/apikey-vault.fvv"},
      {nullptr, nullptr, std::nullopt},
      {"", "/profile", std::nullopt},
      {"relative", "/profile", std::nullopt},
      {nullptr, "", std::nullopt},
      {nullptr, "relative", std::nullopt},
  };
  for (const auto& c : cases) {
    const test::ScopedEnv home("HOME", c.home);
    const test::ScopedEnv profile("USERPROFILE", c.profile);
    const auto path = vault_file_path();
    EXPECT_EQ(path ? std::optional<std::string>(path->string()) : std::nullopt, c.path)
        << (c.home ? c.home : "(unset)") << " " << (c.profile ? c.profile : "(unset)");
  }
}

}  // namespace
}  // namespace fv
