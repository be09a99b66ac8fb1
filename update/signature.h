// The maker's signature on an update: Ed25519 over the executable's bytes,
// checked against the public key built into the packaged program, so that
// whoever controls the update host still cannot ship code of their own.
//
// Ed25519 signs the message whole, so the file is read into memory once,
// after the download has capped it at MAX_DOWNLOAD_BYTES. Nothing here
// throws for a bad signature or key: the outcome says what was wrong.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::update {

// Base64 of the maker's 32-byte Ed25519 public key, fixed when the program is
// configured; empty in a build made without one (a development build).
extern const std::string_view UPDATE_PUBLIC_KEY;

enum class SignatureCheck {
  Good,
  Absent,     // the manifest gave no signature
  Malformed,  // not base64, or not 64 bytes
  NoKey,      // the key given is not base64 of 32 bytes (or is empty)
  Mismatch,   // well formed, but not this key's signature of these bytes
};

// Strict standard base64 (RFC 4648 alphabet, padded, no white space);
// absent for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// Checks `signature_b64` over the bytes of `file` with `public_key_b64`.
// A file larger than MAX_DOWNLOAD_BYTES or one that cannot be read is a Mismatch.
SignatureCheck verify_file_signature(const std::filesystem::path& file,
                                     std::string_view signature_b64,
                                     std::string_view public_key_b64);

// The same over bytes in memory.
SignatureCheck verify_signature(std::string_view message, std::string_view signature_b64,
                                std::string_view public_key_b64);

}  // namespace fendrel::update
