// The maker's signature on an update, checked against the public key built
// into the packaged program, so that whoever controls the update host still
// cannot ship code of their own, nor an older release of ours as a newer one,
// nor the other system's program.
//
// The signature is Ed25519 over the update statement (below): the product,
// the platform, the version and the executable's SHA-256 in a few lines of
// text, so the version and platform the manifest names are signed with the
// file they describe, and verifying needs the file's digest, not the file.
// Releases before the statement signed the executable's bytes themselves;
// verify_file_signature still recognises those, to say why they are refused.
// Nothing here throws for a bad signature or key: the outcome says what was
// wrong.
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

// The update statement: exactly these bytes, ASCII, each line ended by one
// LF (the last one too), no carriage return, no space at a line's end, no
// byte-order mark:
//
//   product: fendrel
//   platform: <platform key: linux, windows>
//   version: <the manifest's version text, as the maker wrote it: 1.0.2>
//   sha256: <64 lower-case hex digits of the executable's SHA-256>
//
// tools/release writes the same bytes (`tools/release statement` prints them)
// and signs them. No executable starts with "product: ", so a statement is
// never also the bytes of a file that an older release signed. The digest is
// lower-cased here; the other values are taken as given.
std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256_hex);

// Strict standard base64 (RFC 4648 alphabet, padded, no white space);
// absent for anything else.
std::optional<std::string> decode_base64(std::string_view text);

// Checks `signature_b64` over the bytes of `file` with `public_key_b64`, as
// releases before the update statement were signed; the file is read whole.
// A file larger than MAX_DOWNLOAD_BYTES or one that cannot be read is a Mismatch.
SignatureCheck verify_file_signature(const std::filesystem::path& file,
                                     std::string_view signature_b64,
                                     std::string_view public_key_b64);

// The same over bytes in memory.
SignatureCheck verify_signature(std::string_view message, std::string_view signature_b64,
                                std::string_view public_key_b64);

}  // namespace fendrel::update
