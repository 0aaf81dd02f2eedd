// Checking a downloaded build against its minisign signature with the build's public key.
#pragma once

#include <sodium.h>

#include <array>
#include <cstddef>
#include <string>

namespace update {

// Longest ".minisig" file taken from the update server.
inline constexpr std::size_t SIGNATURE_FILE_LIMIT = 8192;

// The trusted comment the release tool writes: this prefix, then the version text.
inline constexpr const char TRUSTED_COMMENT_PREFIX[] = "verarovuv ";

using KeyId = std::array<unsigned char, 8>;
using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;  // BLAKE2b-512

struct PublicKey {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> key{};
};

struct Signature {
  KeyId key_id{};
  std::array<unsigned char, crypto_sign_BYTES> signature{};  // over the file's digest
  std::string trusted_comment;
  std::array<unsigned char, crypto_sign_BYTES> global_signature{};  // over signature+comment
};

// The base64 line of a minisign public key file. Throws std::runtime_error when it is not
// one.
PublicKey parse_public_key(const std::string& base64_line);

// The text of a ".minisig" file. Throws std::runtime_error naming what is wrong when it is
// not one, or when it is not in the prehashed form.
Signature parse_signature(const std::string& text);

// What can be checked before the file is there: the key id, the trusted comment's signature,
// and that the comment names a version equal to the offered one and newer than current.
// Throws std::runtime_error naming the failure.
void check_signature_comment(const PublicKey& key, const Signature& sig,
                             const std::string& offered_version,
                             const std::string& current_version);

// The signature over the whole file, given the file's digest. Throws std::runtime_error.
void check_file_signature(const PublicKey& key, const Signature& sig, const Digest& digest);

// The file's digest, fed piece by piece while it streams to disk.
struct Hasher {
  crypto_generichash_state state;
};
void start_digest(Hasher& h);
void add_to_digest(Hasher& h, const char* data, std::size_t size);
Digest finish_digest(Hasher& h);

}  // namespace update
