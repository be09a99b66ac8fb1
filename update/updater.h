// Self-update: reads the HTTPS update manifest, downloads and verifies the new
// executable against the manifest's SHA-256, swaps it in and starts it.
//
// The chain of trust: the manifest over https, the executable over https from
// the manifest's own host, a well-formed digest that the file must match, and
// the maker's Ed25519 signature under the built-in public key of the update
// statement (update/signature.h) that binds this program's platform, the
// manifest's version and that digest, which the update host alone cannot
// forge: it can neither ship a file of its own nor offer an older release, or
// the other system's, as the newer version.
// Failures meant for users are UpdateError; everything else is the caller's
// unexpected error.
//
// `check` changes nothing. `download` leaves no file behind when it fails.
// `apply_and_restart` undoes every step it made before it throws, so the
// executable's path always holds a complete program. `cleanup_old` never
// fails. All of these may run on any one worker thread; none keeps state.
#pragma once

#include "net/http.h"
#include "update/signature.h"

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace fendrel::update {

class UpdateError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The refusal of an update that does not carry the maker's signature; the
// updater has written a WARNING record with the reason.
inline constexpr const char* NOT_SIGNED_TEXT =
    "The update is not signed by Korvant. It was not installed.";
class UpdateNotSigned : public UpdateError {
 public:
  UpdateNotSigned() : UpdateError(NOT_SIGNED_TEXT) {}

 protected:
  explicit UpdateNotSigned(const char* text) : UpdateError(text) {}
};

// The refusal of an update signed as releases before the update statement
// were: over the executable's bytes alone, which leaves its version and
// platform open to the update host. Only a release made with the current
// tool can be installed.
inline constexpr const char* OLD_SIGNATURE_TEXT =
    "The update is signed the way older releases were, which this version no longer accepts. "
    "It was not installed; Korvant has to publish a newer release.";
class UpdateSignedTheOldWay : public UpdateNotSigned {
 public:
  UpdateSignedTheOldWay() : UpdateNotSigned(OLD_SIGNATURE_TEXT) {}
};

struct UpdateInfo {
  std::string version;
  std::string url;
  std::string sha256;
  std::string notes;
  std::string platform;
  std::string signature;  // base64; empty when the manifest gave none
};

inline constexpr unsigned long long MAX_DOWNLOAD_BYTES = 314'572'800;
// The manifest is read whole, and it is a few hundred bytes: a reply that
// never ends, from a broken or hostile server, must not fill the memory.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 1'048'576;
// The download is written and hashed in pieces of this size.
inline constexpr std::size_t DOWNLOAD_CHUNK = 262'144;

// "windows", "linux", or the system's own name elsewhere ("darwin" on macOS).
std::string platform_key();

// Absent when there is nothing to do. `session` is for tests (a test CA).
std::optional<UpdateInfo> check(const std::string& manifest_url,
                                std::chrono::seconds timeout = std::chrono::seconds(15),
                                const net::SessionOptions& session = {});

// `check` for a given platform key instead of this system's.
std::optional<UpdateInfo> _check_for(const std::string& manifest_url, const std::string& platform,
                                     std::chrono::seconds timeout,
                                     const net::SessionOptions& session);

// Steps after the fetch: reads the manifest text `body` got from `manifest_url`.
std::optional<UpdateInfo> _read_manifest(std::string_view body, const std::string& manifest_url,
                                         const std::string& platform);

// Path of the verified temporary file "fendrel_update_..." in the system's
// temporary folder. Throws UpdateError (transport failures included) or the
// file system's error; the file is then gone. A file is refused
// (UpdateNotSigned, with a WARNING record) unless `info.signature` is a good
// signature under `public_key` (base64; tests give their own; refused when
// empty) of the update statement of `info.platform` (this system's when
// empty), `info.version` and the digest of the bytes received.
std::filesystem::path download(const UpdateInfo& info, const net::SessionOptions& session = {},
                               std::string_view public_key = UPDATE_PUBLIC_KEY);

// True once the new copy runs; the caller must then end the program. Refuses
// in a development build.
bool apply_and_restart(const std::filesystem::path& new_file);

// Removes "<executable>.old" left by the previous version (packaged build only).
void cleanup_old();

// The environment for the new copy.
std::map<std::string, std::string> _clean_child_env();

// The swap for a given executable path: moves `exe` aside to "<exe>.old", puts
// `new_file` in its place and starts it. What apply_and_restart does after its
// development-build check.
bool _swap_and_start(const std::filesystem::path& exe, const std::filesystem::path& new_file);

// Removes "<exe>.old" when present and logs the outcome; never throws.
void _remove_old(const std::filesystem::path& exe);

}  // namespace fendrel::update
