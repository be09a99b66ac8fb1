// The manifest check and the verified download. The swap and restart live in
// updater_swap.cpp.
#include "update/updater.h"

#include "base/json_io.h"
#include "base/log.h"
#include "base/text.h"
#include "config/version.h"
#include "update/temp_file.h"

#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fstream>
#include <memory>
#include <string_view>
#include <system_error>
#include <utility>

#ifndef _WIN32
#include <sys/utsname.h>
#endif

namespace fendrel::update {

namespace {

const log::Logger LOG{"updater"};

using Json = json_io::Json;

// A manifest value as text: strings trimmed, anything else in its JSON form,
// which is never empty and never passes the version, address or digest tests.
std::string value_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return {};
  if (it->is_string()) return text::trim(it->get_ref<const std::string&>());
  return text::trim(it->dump());
}

// The host that libcurl itself will connect to, lower-cased, without port or
// user part: the client's own URL parser, so the host we compare is the host
// we talk to, whatever odd characters the address holds. Empty when the
// address cannot be parsed.
std::string host_of(const std::string& url) {
  const auto parts = net::parse_url(url);
  return parts ? parts->host : std::string();
}

bool is_hex_digest(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// The program's headers, and https only: the chain of trust begins with the
// manifest coming over https, so no redirect may take it or the download to
// plain http.
net::SessionOptions update_session(net::SessionOptions options) {
  if (options.default_headers.empty())
    options.default_headers.assign(version::HTTP_HEADERS.begin(), version::HTTP_HEADERS.end());
  options.https_only = true;
  return options;
}

// An https-only session refuses a plain-http address or a redirect to one.
bool left_https(const net::Failure& failure) {
  return failure.kind == net::FailureKind::NotHttps;
}

// ---- download helpers ------------------------------------------------------

struct Kind {
  std::string_view suffix;
  std::string_view magic;  // empty: no test
  std::string_view label;
};

Kind kind_for(const std::string& platform) {
  using namespace std::string_view_literals;
  if (platform == "windows") return {".exe", "MZ"sv, "a Windows executable"};
  if (platform == "linux")
    return {"",
            "\x7f"
            "ELF"sv,
            "a Linux executable"};
  return {"", {}, {}};
}

class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("SHA-256 is not available");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
      throw std::runtime_error("SHA-256 update failed");
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest.data(), &length) != 1)
      throw std::runtime_error("SHA-256 final failed");
    static constexpr char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
      out += HEX[digest[i] >> 4];
      out += HEX[digest[i] & 15];
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

std::string first_bytes(const std::filesystem::path& path, std::size_t n) {
  std::ifstream in(path, std::ios::binary);
  std::string out(n, '\0');
  in.read(out.data(), static_cast<std::streamsize>(n));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return out;
}

const char* signature_problem(SignatureCheck outcome) {
  switch (outcome) {
    case SignatureCheck::Absent:
      return "the manifest gives no signature for it.";
    case SignatureCheck::Malformed:
      return "its signature is not base64 of 64 bytes.";
    default:  // NoKey; a Mismatch is judged after the download, with the digest
      return "this build holds no valid public key to check it with.";
  }
}

// The platforms the maker releases for: a statement that verifies for one of
// them other than ours names the other system's program.
constexpr std::array<std::string_view, 2> RELEASED_PLATFORMS = {"linux", "windows"};

}  // namespace

std::string platform_key() {
#if defined(_WIN32)
  return "windows";
#elif defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#else
  utsname name{};
  if (uname(&name) == 0) return text::ascii_lower(name.sysname);
  return "unknown";
#endif
}

std::optional<UpdateInfo> check(const std::string& manifest_url, std::chrono::seconds timeout,
                                const net::SessionOptions& session) {
  return _check_for(manifest_url, platform_key(), timeout, session);
}

std::optional<UpdateInfo> _check_for(const std::string& manifest_url, const std::string& platform,
                                     std::chrono::seconds timeout,
                                     const net::SessionOptions& session) {
  if (manifest_url.empty()) return std::nullopt;
  if (!text::starts_with_nocase(manifest_url, "https://"))
    throw UpdateError("The update URL must use https.");

  net::Session http(update_session(session));
  const net::Timeouts limits{timeout, timeout};
  const net::Response reply = http.get(manifest_url, {}, limits, MAX_MANIFEST_BYTES);
  if (reply.failure) {
    if (left_https(*reply.failure)) throw UpdateError("The update URL must use https.");
    throw UpdateError("Could not read the update manifest: " + reply.failure->text);
  }

  return _read_manifest(reply.body, manifest_url, platform);
}

std::optional<UpdateInfo> _read_manifest(std::string_view body, const std::string& manifest_url,
                                         const std::string& platform) {
  json_io::Parsed read = json_io::parse_outside(body);
  if (!read.ok()) throw UpdateError("The manifest is " + read.error);
  const Json data = std::move(read.value);
  // Valid JSON of another shape is a fault of the server, not something to
  // explain to the user: it goes up as an unexpected error.
  if (!data.is_object()) throw std::runtime_error("The update manifest is not a JSON object.");

  const std::string offered = value_text(data, "version");
  if (offered.empty()) throw UpdateError("The manifest must contain a version.");
  // Before the platform entry is looked at: an old manifest never errors.
  if (!version::is_newer(offered)) return std::nullopt;

  std::string url;
  std::string sha256;
  std::string signature;
  const auto entry = data.find(platform);
  if (entry != data.end() && entry->is_object()) {
    url = value_text(*entry, "url");
    sha256 = value_text(*entry, "sha256");
    signature = value_text(*entry, "signature");
  } else if (platform == "windows") {
    // Manifests from before the per-platform objects name the Windows build.
    url = value_text(data, "url");
    sha256 = value_text(data, "sha256");
    signature = value_text(data, "signature");
  } else {
    LOG.info("Update {} exists but has no '{}' build in the manifest. Skipping.", offered,
             platform);
    return std::nullopt;
  }

  if (url.empty() || sha256.empty())
    throw UpdateError("The manifest has no download info for " + platform + ".");
  if (!text::starts_with_nocase(url, "https://"))
    throw UpdateError("The download URL must use https.");
  const std::string download_host = host_of(url);
  if (download_host.empty() || download_host != host_of(manifest_url))
    throw UpdateError("The download URL points to a different host than the manifest.");
  sha256 = text::ascii_lower(sha256);
  if (!is_hex_digest(sha256)) throw UpdateError("The sha256 value is malformed.");

  UpdateInfo info;
  info.version = offered;
  info.url = url;
  info.sha256 = sha256;
  if (auto notes = data.find("notes"); notes != data.end())
    info.notes = notes->is_string() ? notes->get<std::string>() : notes->dump();
  info.platform = platform;
  // Judged after the download, with this version and the digest of the bytes
  // received: a manifest without one still names an update, which download
  // then refuses in the user's words.
  info.signature = signature;
  return info;
}

std::filesystem::path download(const UpdateInfo& info, const net::SessionOptions& session,
                               std::string_view public_key) {
  const auto refuse = [&](SignatureCheck outcome) {
    LOG.warning("Refused update v{}: {}", info.version, signature_problem(outcome));
    return UpdateNotSigned();
  };
  // No signature, a malformed one or no key to check it with: refused before
  // up to 300 MB are fetched for nothing.
  if (const auto shape = verify_signature({}, info.signature, public_key);
      shape != SignatureCheck::Good && shape != SignatureCheck::Mismatch)
    throw refuse(shape);

  const Kind kind = kind_for(info.platform.empty() ? platform_key() : info.platform);
  TempFile file(std::filesystem::temp_directory_path(), "fendrel_update_", kind.suffix,
                "the download file");

  net::Session http(update_session(session));
  net::Request request;
  request.url = info.url;
  request.timeouts = {std::chrono::seconds(60), std::chrono::seconds(60)};

  Sha256 digest;
  std::string pending;  // gathers the client's pieces into DOWNLOAD_CHUNK-sized writes
  pending.reserve(DOWNLOAD_CHUNK);
  unsigned long long total = 0;
  // Nothing may be thrown through the client's callbacks: an error is kept
  // here, the transfer is stopped, and the error is raised afterwards.
  std::exception_ptr error;

  const auto flush = [&] {
    file.write(pending);
    digest.update(pending);
    pending.clear();
  };
  const auto on_head = [&](const net::Head& head) {
    if (head.status >= 400) {
      error = std::make_exception_ptr(UpdateError(net::status_text(head.status, head.reason)));
      return false;
    }
    return true;
  };
  const auto on_chunk = [&](std::string_view piece) {
    try {
      while (!piece.empty()) {
        const std::size_t take = std::min(piece.size(), DOWNLOAD_CHUNK - pending.size());
        total += take;
        // Checked before the bytes that cross the limit are written.
        if (total > MAX_DOWNLOAD_BYTES)
          throw UpdateError("The file is unexpectedly large. Aborting.");
        pending.append(piece.substr(0, take));
        piece.remove_prefix(take);
        if (pending.size() == DOWNLOAD_CHUNK) flush();
      }
      return true;
    } catch (...) {
      error = std::current_exception();
      return false;
    }
  };

  const net::StreamResult result = http.stream(request, on_head, on_chunk);
  if (error) std::rethrow_exception(error);
  if (result.failure) {
    if (left_https(*result.failure)) throw UpdateError("The download URL must use https.");
    throw UpdateError(result.failure->text);
  }
  if (!result.got_head) throw UpdateError("No reply from the update server.");
  if (!pending.empty()) flush();
  file.close();

  const std::string actual = digest.hex();
  if (actual != text::ascii_lower(info.sha256))
    throw UpdateError(
        "Checksum mismatch. The file may be corrupted or tampered with, so it will not be "
        "installed.\n  expected: " +
        info.sha256 + "\n  actual:   " + actual);

  // The digest only shows the file is the one the host described; the
  // signature shows the maker released this file as this version of this
  // system's program. The platform is ours, never the manifest's word.
  const std::string platform = info.platform.empty() ? platform_key() : info.platform;
  if (verify_signature(signed_statement(platform, info.version, actual), info.signature,
                       public_key) != SignatureCheck::Good) {
    // Refused whatever follows; the rest only finds the reason worth logging.
    for (const std::string_view other : RELEASED_PLATFORMS) {
      if (other != platform &&
          verify_signature(signed_statement(other, info.version, actual), info.signature,
                           public_key) == SignatureCheck::Good) {
        LOG.warning("Refused update v{}: it is signed as the {} program, not the {} one.",
                    info.version, other, platform);
        throw UpdateNotSigned();
      }
    }
    // Read whole, but only on this path and within MAX_DOWNLOAD_BYTES.
    if (verify_file_signature(file.path(), info.signature, public_key) == SignatureCheck::Good) {
      LOG.warning(
          "Refused update v{}: it is signed over the file alone, as releases before the update "
          "statement were, which leaves its version and platform unsigned; a newer release is "
          "needed.",
          info.version);
      throw UpdateSignedTheOldWay();
    }
    LOG.warning(
        "Refused update v{}: its signature does not match version {} of the {} program with this "
        "file's digest under the built-in public key.",
        info.version, info.version, platform);
    throw UpdateNotSigned();
  }

  if (!kind.magic.empty() && first_bytes(file.path(), kind.magic.size()) != kind.magic)
    throw UpdateError("The downloaded file is not " + std::string(kind.label) + ".");

  file.keep();
  return file.path();
}

}  // namespace fendrel::update
