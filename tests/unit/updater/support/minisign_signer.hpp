/*
 * A MinisignKey draws a random Ed25519 key pair and key id once, then writes the same id into its
 * public key file and its signatures, so a verifier can match the two. Both ways of signing end in
 * signature_file(), which adds a second signature that binds the trusted comment to the first. The
 * options produce variants that a strict verifier has to refuse.
 */
#pragma once
// Makes minisign key pairs and signatures in the files' exact text forms, for tests.
#include <sodium.h>

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

// Uses the standard alphabet with padding. libsodium's length includes a closing zero byte: 3
// input bytes need a buffer of 5, of which 4 are text.
inline std::string base64(const void* data, size_t size) {
  std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), static_cast<const uint8_t*>(data), size, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating zero
  return out;
}
inline std::string base64(std::string_view text) { return base64(text.data(), text.size()); }

class MinisignKey {
 public:
  MinisignKey() {
    // Has to run before keys or random bytes are drawn. It returns 1 when the library is already
    // set up, so only a negative result is a failure and a test can make several keys.
    if (sodium_init() < 0) throw std::runtime_error("sodium_init");
    crypto_sign_keypair(public_.data(), secret_.data());
    randombytes_buf(id_.data(), id_.size());
  }

  // base64 of the public-key file, as the configuration holds it.
  std::string public_key_file() const {
    // The key line holds 42 bytes: 2 for the algorithm, 8 for the id and 32 for the key. It is
    // encoded once as a line of the file, and then the whole file is encoded again.
    std::string raw = "Ed";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(public_.data()), public_.size());
    return base64("untrusted comment: minisign public key\n" + base64(raw) + "\n");
  }

  struct Options {
    // Written as a single line and covered by the second signature, so it must not contain a line
    // break.
    std::string trusted_comment = "timestamp:1700000000\tfile:scrivlet";
    bool legacy = false;           // "Ed": signature over the unhashed file
    bool tamper_comment = false;   // trusted comment changed after signing
  };

  // base64 of the signature file of `data`.
  std::string sign(std::string_view data, const Options& options) const {
    std::array<uint8_t, 64> sig;
    if (options.legacy) {
      crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                           secret_.data());
      return signature_file(sig, options);
    }
    // The normal form signs the 64-byte BLAKE2b hash in place of the data; the "ED" mark in the
    // file says so.
    std::array<uint8_t, 64> digest;
    crypto_generichash(digest.data(), digest.size(), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
                       nullptr, 0);
    return sign_digest(digest, options);
  }
  // The same from the file's BLAKE2b-512 hash, for files too large to hold.
  std::string sign_digest(const std::array<uint8_t, 64>& digest, const Options& options) const {
    std::array<uint8_t, 64> sig;
    crypto_sign_detached(sig.data(), nullptr, digest.data(), digest.size(), secret_.data());
    return signature_file(sig, options);
  }
  std::string sign(std::string_view data) const { return sign(data, Options{}); }
  std::string sign_digest(const std::array<uint8_t, 64>& digest) const { return sign_digest(digest, Options{}); }

 private:
  std::string signature_file(const std::array<uint8_t, 64>& sig, const Options& options) const {
    // The second signature covers the 64 signature bytes followed by the bare comment text,
    // without the "trusted comment: " label or the line break.
    std::vector<uint8_t> global_input(sig.begin(), sig.end());
    global_input.insert(global_input.end(), options.trusted_comment.begin(), options.trusted_comment.end());
    std::array<uint8_t, 64> global;
    crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), secret_.data());

    std::string raw = options.legacy ? "Ed" : "ED";
    raw.append(reinterpret_cast<const char*>(id_.data()), id_.size());
    raw.append(reinterpret_cast<const char*>(sig.data()), sig.size());
    // The change comes after the second signature was made, so that one no longer fits while the
    // signature over the data stays good.
    const std::string comment = options.tamper_comment ? options.trusted_comment + "!" : options.trusted_comment;
    return base64("untrusted comment: signature from minisign secret key\n" + base64(raw) + "\ntrusted comment: " +
                  comment + "\n" + base64(global.data(), global.size()) + "\n");
  }

  std::array<uint8_t, crypto_sign_PUBLICKEYBYTES> public_;
  std::array<uint8_t, crypto_sign_SECRETKEYBYTES> secret_;
  // Random and not derived from the key; it only tells keys apart.
  std::array<uint8_t, 8> id_;
};

}  // namespace test_support
