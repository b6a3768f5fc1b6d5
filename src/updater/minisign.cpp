/*
 * Reads minisign key and signature files and checks a download against them with libsodium. Both
 * parsers unwrap two layers of base64, the file as a whole and then its data lines, and cut the
 * result into fixed-size fields. A Verifier takes the parsed key and signature, hashes the
 * download piece by piece in update(), and gives its verdict in finish(). Nothing is verified
 * before finish() succeeds, neither the file's bytes nor the trusted comment, although the comment
 * can be read right after parsing.
 */
#include "updater/minisign.hpp"

#include <fmt/format.h>

#include <cstring>
#include <vector>

namespace updater::minisign {

namespace {

bool sodium_ready() {
  // sodium_init() returns 1 when the library was already set up, so just a negative value is a
  // failure. The static runs it once, even with several threads.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

common::Result<std::vector<uint8_t>> from_base64(std::string_view text, std::string_view what) {
  // Four characters decode to three bytes, and the extra 3 cover an incomplete last group: 10
  // characters reserve 9 bytes. The real length is set after decoding.
  std::vector<uint8_t> out(text.size() / 4 * 3 + 3);
  size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium stops at the first foreign character without failing, so the
  // comparison with the end of the text is what refuses trailing rubbish.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return common::fail(fmt::format("{} is not valid base64", what));
  out.resize(length);
  return out;
}

// The views point into `text`, which must outlive them. A final newline adds no empty line, so
// "a\r\nb\n" gives "a" and "b", but empty lines in between are kept.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing blank belongs to the prefix. The rest of the line must be kept byte for byte,
// because the global signature is checked over it.
constexpr std::string_view kTrusted = "trusted comment: ";

// The decoded file's lines; the first must be the untrusted comment.
common::Result<std::vector<std::string>> file_lines(std::string_view base64_file, std::string_view what,
                                                     size_t count) {
  SCRIV_TRY(auto bytes, from_base64(base64_file, what));
  std::string text(bytes.begin(), bytes.end());
  auto lines = lines_of(text);
  // The count is tested first, so lines[0] exists. Lines beyond `count` are ignored.
  if (lines.size() < count || !lines[0].starts_with(kUntrusted))
    return common::fail(fmt::format("{} is not a minisign file", what));
  // Copied into strings because the views refer to `text`, which is gone once this returns.
  return std::vector<std::string>(lines.begin(), lines.begin() + count);
}

}  // namespace

std::string key_id_text(const KeyId& id) {
  std::string out;
  // Runs from the last byte to the first: an id stored as 01 02 03 04 05 06 07 08 prints as
  // 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) out += fmt::format("{:02X}", id[i]);
  return out;
}

common::Result<PublicKey> parse_public_key(std::string_view base64_file) {
  constexpr std::string_view what = "the update public key";
  SCRIV_TRY(auto lines, file_lines(base64_file, what, 2));
  SCRIV_TRY(auto raw, from_base64(lines[1], what));
  // The size of 42 bytes is settled first, which keeps the letter tests and the copies below
  // within range.
  if (raw.size() != 2 + 8 + 32 || raw[0] != 'E' || raw[1] != 'd')
    return common::fail(fmt::format("{} is not an Ed25519 minisign key", what));
  PublicKey key;
  std::memcpy(key.id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

common::Result<Signature> parse_signature(std::string_view base64_file) {
  constexpr std::string_view what = "the update signature";
  SCRIV_TRY(auto lines, file_lines(base64_file, what, 4));
  SCRIV_TRY(auto raw, from_base64(lines[1], what));
  // A legacy "Ed" signature has the same 74 bytes, so it passes here and gets the more exact
  // message about its algorithm below.
  if (raw.size() != 2 + 8 + 64) return common::fail(fmt::format("{} is not a minisign signature", what));
  if (raw[0] != 'E' || raw[1] != 'D')
    return common::fail(fmt::format("{} uses an unsupported algorithm (only prehashed \"ED\" is accepted)", what));
  if (!lines[2].starts_with(kTrusted)) return common::fail(fmt::format("{} has no trusted comment", what));
  SCRIV_TRY(auto global, from_base64(lines[3], what));
  if (global.size() != 64) return common::fail(fmt::format("{} has a malformed global signature", what));
  Signature sig;
  std::memcpy(sig.key_id.data(), raw.data() + 2, 8);
  std::memcpy(sig.signature.data(), raw.data() + 10, 64);
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::memcpy(sig.global_signature.data(), global.data(), 64);
  return sig;
}

common::Result<Verifier> Verifier::create(const PublicKey& key, Signature signature) {
  if (!sodium_ready()) return common::fail("the signature library could not be initialised");
  // The id is just a label, and a match proves nothing yet; a mismatch ends the work before any
  // hashing, with a message that names both keys.
  if (signature.key_id != key.id)
    return common::fail(fmt::format("the update was signed with key {}, not with the trusted key {}",
                                    key_id_text(signature.key_id), key_id_text(key.id)));
  return Verifier(key, std::move(signature));
}

Verifier::Verifier(const PublicKey& key, Signature signature) : key_(key), signature_(std::move(signature)) {
  // Unkeyed, with a 64-byte result. BLAKE2b mixes the output length into its start state, so
  // finish() has to ask for the same length.
  crypto_generichash_blake2b_init(&hash_, nullptr, 0, crypto_generichash_blake2b_BYTES_MAX);
}

// Pieces must come in file order, but where they are split makes no difference to the hash.
void Verifier::update(std::span<const uint8_t> piece) {
  crypto_generichash_blake2b_update(&hash_, piece.data(), piece.size());
}

// Call it once, after the last piece, as finalising uses up the hash state.
common::Status Verifier::finish() {
  std::array<uint8_t, crypto_generichash_blake2b_BYTES_MAX> digest;
  crypto_generichash_blake2b_final(&hash_, digest.data(), digest.size());
  if (crypto_sign_verify_detached(signature_.signature.data(), digest.data(), digest.size(), key_.key.data()) != 0)
    return common::fail("the update's signature does not match its contents");
  // Rebuilds the signed message: the 64 signature bytes followed directly by the comment, without
  // its prefix or line end.
  std::vector<uint8_t> signed_comment(signature_.signature.begin(), signature_.signature.end());
  signed_comment.insert(signed_comment.end(), signature_.trusted_comment.begin(), signature_.trusted_comment.end());
  if (crypto_sign_verify_detached(signature_.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key_.key.data()) != 0)
    return common::fail("the update signature's trusted comment does not verify");
  return {};
}

}  // namespace updater::minisign
