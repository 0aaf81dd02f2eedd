/*
 * Decodes the minisign public key and signature file, then checks them in two stages around the
 * download. The first stage needs only the signature file: it verifies the signed comment and then
 * compares the version in it. The second verifies the file's own signature against a digest built
 * up while the bytes are written to disk. Each refusal is thrown as std::runtime_error, which ends
 * the update before the program file is touched.
 */
#include "update/signature.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "update/version.h"

namespace update {

namespace {

// call_once leaves the flag unset when the lambda throws, so a failed initialisation is tried
// again by the next caller. sodium_init returns 1 when the library is already initialised, so only
// a negative result is an error.
void init_sodium() {
  static std::once_flag ready;
  std::call_once(ready, [] {
    if (sodium_init() < 0) throw std::runtime_error("cannot initialise libsodium");
  });
}

// Strict base64 (standard alphabet, padded) of exactly `size` bytes; empty when it is not.
std::vector<unsigned char> decode_base64(std::string_view text, std::size_t size) {
  // The three spare bytes let a slightly overlong text decode and then fail the length test; a
  // longer one makes the decoder itself fail.
  std::vector<unsigned char> out(size + 3);
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, the decoder stops at the first foreign character without reporting it,
  // so end must be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size() || len != size)
    return {};
  out.resize(len);
  return out;
}

// The file's lines, each without its line end ("\n", or "\r\n" as some editors write).
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into the caller's text and must not outlive it. A final line end adds no line,
  // but a blank line after it does: "a\n" gives one line, "a\n\n" two.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

[[noreturn]] void fail(const std::string& why) {
  throw std::runtime_error("Verification failed: " + why);
}

}  // namespace

PublicKey parse_public_key(const std::string& base64_line) {
  const std::vector<unsigned char> raw = decode_base64(base64_line, 42);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key, hence the offsets 2 and 10 below. The
  // empty test must come before the indexing.
  if (raw.empty() || raw[0] != 'E' || raw[1] != 'd')
    throw std::runtime_error("Verification failed: this build has no valid update key");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, key.key_id.size());
  std::memcpy(key.key.data(), raw.data() + 10, key.key.size());
  return key;
}

Signature parse_signature(const std::string& text) {
  static constexpr std::string_view untrusted = "untrusted comment: ";
  static constexpr std::string_view trusted = "trusted comment: ";
  if (text.size() > SIGNATURE_FILE_LIMIT) fail("the signature file is too large");
  std::vector<std::string_view> lines = split_lines(text);
  if (lines.size() != 4 || lines[0].substr(0, untrusted.size()) != untrusted ||
      lines[2].substr(0, trusted.size()) != trusted)
    fail("the signature file is not in minisign form");
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature.
  const std::vector<unsigned char> sig = decode_base64(lines[1], 74);
  const std::vector<unsigned char> global = decode_base64(lines[3], 64);
  if (sig.empty() || global.empty()) fail("the signature file is not in minisign form");
  if (sig[0] == 'E' && sig[1] == 'd')
    fail("the file is signed in the legacy minisign form, which is not accepted");
  if (sig[0] != 'E' || sig[1] != 'D') fail("the signature uses an unknown algorithm");
  Signature out;
  std::memcpy(out.key_id.data(), sig.data() + 2, out.key_id.size());
  std::memcpy(out.signature.data(), sig.data() + 10, out.signature.size());
  out.trusted_comment = lines[2].substr(trusted.size());
  std::memcpy(out.global_signature.data(), global.data(), global.size());
  return out;
}

void check_signature_comment(const PublicKey& key, const Signature& sig,
                             const std::string& offered_version,
                             const std::string& current_version) {
  init_sodium();
  if (sig.key_id != key.key_id) fail("the file is signed with another key than this build's");
  // The global signature covers the raw 64 signature bytes followed by the comment without its
  // "trusted comment: " label, so the two are joined in that order. The version is read only after
  // this has verified.
  std::string signed_part(reinterpret_cast<const char*>(sig.signature.data()),
                          sig.signature.size());
  signed_part += sig.trusted_comment;
  if (crypto_sign_verify_detached(sig.global_signature.data(),
                                  reinterpret_cast<const unsigned char*>(signed_part.data()),
                                  signed_part.size(), key.key.data()) != 0)
    fail("the signature's trusted comment has been altered");
  // A release names its version in the signed comment, so that an older signed build
  // served in place of the offered one is refused.
  const std::string_view prefix = TRUSTED_COMMENT_PREFIX;
  if (sig.trusted_comment.compare(0, prefix.size(), prefix) != 0)
    fail("the signature names no version");
  const std::string signed_version = sig.trusted_comment.substr(prefix.size());
  // With build 1.2.0 and 1.3.0 offered, a file signed as 1.2.5 is refused here although it is
  // newer than the build.
  if (compare_versions(signed_version, offered_version) != 0)
    fail("the signature is for version " + signed_version + ", not for the offered version " +
         offered_version);
  if (compare_versions(signed_version, current_version) != 1)
    fail("the signed version " + signed_version + " is not newer than this build's " +
         current_version);
}

void check_file_signature(const PublicKey& key, const Signature& sig, const Digest& digest) {
  init_sodium();
  if (sig.key_id != key.key_id) fail("the file is signed with another key than this build's");
  // The signed message is the 64-byte digest, not the file's contents, so it must come from the
  // Hasher functions below, fed every byte in file order.
  if (crypto_sign_verify_detached(sig.signature.data(), digest.data(), digest.size(),
                                  key.key.data()) != 0)
    fail("the downloaded file does not match its signature");
}

void start_digest(Hasher& h) {
  init_sodium();
  // No key, and the same output length as finish_digest asks for: BLAKE2b mixes the length into
  // its state, so a different one would give another digest.
  crypto_generichash_init(&h.state, nullptr, 0, crypto_generichash_BYTES_MAX);
}

void add_to_digest(Hasher& h, const char* data, std::size_t size) {
  crypto_generichash_update(&h.state, reinterpret_cast<const unsigned char*>(data), size);
}

Digest finish_digest(Hasher& h) {
  Digest d;
  // Finalising ends the state; start_digest must run again before the Hasher takes more data.
  crypto_generichash_final(&h.state, d.data(), d.size());
  return d;
}

}  // namespace update
