#pragma once
// minisign signatures over Ed25519. Both the public key and the signature arrive as base64 of
// the text files minisign writes:
//   key:        "untrusted comment: ...\n" + base64("Ed" | key id (8) | public key (32))
//   signature:  "untrusted comment: ...\n" + base64("ED" | key id (8) | signature (64)) + "\n"
//               "trusted comment: <text>\n" + base64(global signature (64))
// The file signature covers the BLAKE2b-512 hash of the file ("ED", prehashed); the global
// signature covers the file signature followed by the trusted comment, so the comment cannot
// be altered either. Legacy "Ed" signatures over the whole unhashed file are refused.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"

namespace updater::minisign {

using KeyId = std::array<uint8_t, 8>;

struct PublicKey {
  KeyId id{};
  std::array<uint8_t, 32> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // without the "trusted comment: " prefix
  std::array<uint8_t, 64> global_signature{};
};

common::Result<PublicKey> parse_public_key(std::string_view base64_file);
common::Result<Signature> parse_signature(std::string_view base64_file);

// Key ids as minisign prints them: 16 upper-case hex digits, little-endian.
std::string key_id_text(const KeyId& id);

// Checks one file's bytes, fed in pieces, against a signature made by `key`.
class Verifier {
 public:
  // Fails when the signature was made by another key than `key`.
  static common::Result<Verifier> create(const PublicKey& key, Signature signature);

  void update(std::span<const uint8_t> piece);
  // Checks the file signature, then the trusted comment's global signature.
  common::Status finish();

 private:
  Verifier(const PublicKey& key, Signature signature);

  PublicKey key_;
  Signature signature_;
  crypto_generichash_blake2b_state hash_;
};

}  // namespace updater::minisign
