/*
 * Tests the minisign verifier with keys and signatures made on the spot. The helper verify() runs
 * the whole path: parse both files, create the verifier, feed the data in pieces and finish. Other
 * tests stop at a single stage, to show that a malformed file or a foreign key is refused before
 * any data is read. The last one parses the public key in the application's own configuration.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "support/minisign_signer.hpp"
#include "updater/minisign.hpp"

namespace ms = updater::minisign;
using test_support::MinisignKey;

namespace {

common::Status verify(const MinisignKey& key, const std::string& signature_file, std::string_view data,
                      size_t piece = 7) {
  SCRIV_TRY(auto public_key, ms::parse_public_key(key.public_key_file()));
  SCRIV_TRY(auto signature, ms::parse_signature(signature_file));
  SCRIV_TRY(auto verifier, ms::Verifier::create(public_key, std::move(signature)));
  // substr cuts the last piece short: the 1028 bytes of kData in pieces of 7 give 146 full ones
  // and one of 6. Empty data skips the loop, so finish() runs without an update.
  for (size_t at = 0; at < data.size(); at += piece) {
    auto part = data.substr(at, piece);
    verifier.update({reinterpret_cast<const uint8_t*>(part.data()), part.size()});
  }
  return verifier.finish();
}

const std::string kData = "#!ELF pretend program bytes\n" + std::string(1000, '\x7f');

TEST(Minisign, AcceptsAGoodSignatureFedInPieces) {
  MinisignKey key;
  const auto signature = key.sign(kData);
  // Covers single bytes, pieces that don't divide the data evenly, and one piece larger than all
  // of it. The result must not depend on the split.
  for (size_t piece : {1, 7, 4096}) EXPECT_TRUE(verify(key, signature, kData, piece)) << piece;
  EXPECT_TRUE(verify(key, key.sign(""), ""));
}

TEST(Minisign, RefusesWhatWasNotSignedAsIs) {
  MinisignKey key;
  std::string altered = kData;
  // Flips one bit and keeps the length, so only the contents can give the change away.
  altered[500] ^= 1;
  EXPECT_EQ(verify(key, key.sign(kData), altered).error(), "the update's signature does not match its contents");
  EXPECT_EQ(verify(key, key.sign(kData), kData.substr(1)).error(), "the update's signature does not match its contents");
  // The data is unchanged and its own signature good, so the failure comes from the second
  // signature alone and has its own message.
  EXPECT_EQ(verify(key, key.sign(kData, {.tamper_comment = true}), kData).error(),
            "the update signature's trusted comment does not verify");
  // This signature is valid for the data but made without hashing first; it is refused for its
  // algorithm.
  EXPECT_EQ(verify(key, key.sign(kData, {.legacy = true}), kData).error(),
            "the update signature uses an unsupported algorithm (only prehashed \"ED\" is accepted)");
}

TEST(Minisign, RefusesASignatureOfAnotherKey) {
  MinisignKey trusted, other;
  auto key = ms::parse_public_key(trusted.public_key_file()).value();
  auto signature = ms::parse_signature(other.sign(kData)).value();
  // The key ids differ, so creation fails before any data is fed, and the message can name both
  // keys.
  auto verifier = ms::Verifier::create(key, signature);
  ASSERT_FALSE(verifier);
  EXPECT_EQ(verifier.error(), "the update was signed with key " + ms::key_id_text(signature.key_id) +
                                  ", not with the trusted key " + ms::key_id_text(key.id));
}

TEST(Minisign, RefusesMalformedFiles) {
  using test_support::base64;
  // The last text decodes to the right size, 42 bytes, but begins with "EE" instead of "Ed", so it
  // is refused for its algorithm mark and not for its length.
  const std::pair<std::string, std::string> keys[] = {
      {"not base64!", "the update public key is not valid base64"},
      {base64("no comment line\nRWQ=\n"), "the update public key is not a minisign file"},
      {base64("untrusted comment: x\n"), "the update public key is not a minisign file"},
      {base64("untrusted comment: x\n" + base64(std::string(42, 'E')) + "\n"),
       "the update public key is not an Ed25519 minisign key"},
  };
  for (const auto& [text, error] : keys) EXPECT_EQ(ms::parse_public_key(text).error(), error) << text;

  const std::string head = "untrusted comment: x\n";
  // Has the right mark and size, 2 + 8 + 64 = 74 bytes, so the cases that use it must fail on
  // another line of the file.
  const std::string sig_line = base64("ED" + std::string(72, 'x'));
  // In order: the last two lines are missing, the signature is too short, the comment label is
  // wrong, and the second signature has 10 bytes instead of 64.
  const std::pair<std::string, std::string> signatures[] = {
      {base64(head + sig_line + "\n"), "the update signature is not a minisign file"},
      {base64(head + base64("ED12") + "\ntrusted comment: t\n" + base64(std::string(64, 'g')) + "\n"),
       "the update signature is not a minisign signature"},
      {base64(head + sig_line + "\ncomment: t\n" + base64(std::string(64, 'g')) + "\n"),
       "the update signature has no trusted comment"},
      {base64(head + sig_line + "\ntrusted comment: t\n" + base64(std::string(10, 'g')) + "\n"),
       "the update signature has a malformed global signature"},
  };
  for (const auto& [text, error] : signatures) EXPECT_EQ(ms::parse_signature(text).error(), error);
}

TEST(Minisign, ReadsTheShippedPublicKey) {
  // Reads the real configuration, so replacing the key there also means changing the id expected
  // below.
  std::ifstream in(std::string(SCRIVLET_SOURCE_DIR) + "/src/host/config/app-config.json");
  auto config = nlohmann::json::parse(in);
  const std::string text = config["updater"]["public_key"];
  auto key = ms::parse_public_key(text);
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(ms::key_id_text(key->id), "5B7A12E96ACEE79B");
}

}  // namespace
