/*
 * Builds the text that a release signature covers and checks Ed25519 signatures with OpenSSL, over
 * bytes in memory or a whole file. Both checks end in verify_signature, which decodes the base64
 * key and signature, tests their lengths and only then runs the cryptography. The key is judged
 * first, so an unusable key is reported whatever the signature holds. An empty message turns the
 * same call into a test of form, where Good and Mismatch both mean well-formed inputs.
 */
#include "update/signature.h"

#include "base/text.h"
#include "update/updater.h"

#include <openssl/evp.h>

#include <fstream>
#include <memory>
#include <system_error>

#ifndef FENDREL_UPDATE_PUBLIC_KEY
#define FENDREL_UPDATE_PUBLIC_KEY ""
#endif

namespace fendrel::update {

const std::string_view UPDATE_PUBLIC_KEY = FENDREL_UPDATE_PUBLIC_KEY;

namespace {

constexpr std::size_t ED25519_KEY_BYTES = 32;
constexpr std::size_t ED25519_SIGNATURE_BYTES = 64;

// Valid values run from 0 to 63 ('a' gives 26, '9' gives 61), so the caller must test for -1
// before shifting the result in.
int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string signed_statement(std::string_view platform, std::string_view version,
                             std::string_view sha256_hex) {
  const std::string digest = text::ascii_lower(sha256_hex);
  std::string out = "product: fendrel\n";
  out.append("platform: ").append(platform).append("\n");
  out.append("version: ").append(version).append("\n");
  out.append("sha256: ").append(digest).append("\n");
  return out;
}

std::optional<std::string> decode_base64(std::string_view text) {
  // Empty text passes and decodes to an empty string, not to nullopt, so callers test the decoded
  // size as well.
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third stays inside the loop's range and is refused there.
  std::size_t padding = 0;
  while (padding < 2 && padding < text.size() && text[text.size() - 1 - padding] == '=') ++padding;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  unsigned int bits = 0;
  int count = 0;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64_value(text[i]);
    if (v < 0) return std::nullopt;  // stray '=', white space, the URL alphabet
    bits = (bits << 6) | static_cast<unsigned int>(v);
    if (++count == 4) {
      out += static_cast<char>((bits >> 16) & 0xff);
      out += static_cast<char>((bits >> 8) & 0xff);
      out += static_cast<char>(bits & 0xff);
      bits = 0;
      count = 0;
    }
  }
  // Two characters left over carry 12 bits, of which the top 8 are the byte: "TQ==" gives 19 and
  // 16, so bits is 1232, and 1232 >> 4 is 77, 'M'. Three carry 18 bits, enough for two bytes.
  if (count == 2) {
    out += static_cast<char>((bits >> 4) & 0xff);
  } else if (count == 3) {
    out += static_cast<char>((bits >> 10) & 0xff);
    out += static_cast<char>((bits >> 2) & 0xff);
  }
  return out;
}

SignatureCheck verify_signature(std::string_view message, std::string_view signature_b64,
                                std::string_view public_key_b64) {
  const auto key = decode_base64(public_key_b64);
  if (!key || key->size() != ED25519_KEY_BYTES) return SignatureCheck::NoKey;
  if (signature_b64.empty()) return SignatureCheck::Absent;
  const auto signature = decode_base64(signature_b64);
  if (!signature || signature->size() != ED25519_SIGNATURE_BYTES) return SignatureCheck::Malformed;

  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key->data()), key->size()),
      &EVP_PKEY_free);
  if (!pkey) return SignatureCheck::NoKey;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  // Ed25519 takes no separate digest: the message is hashed inside, whole.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return SignatureCheck::Mismatch;
  const int ok = EVP_DigestVerify(
      ctx.get(), reinterpret_cast<const unsigned char*>(signature->data()), signature->size(),
      reinterpret_cast<const unsigned char*>(message.data()), message.size());
  // OpenSSL can return a negative value on error, so a test for non-zero would take an error for a
  // match.
  return ok == 1 ? SignatureCheck::Good : SignatureCheck::Mismatch;
}

SignatureCheck verify_file_signature(const std::filesystem::path& file,
                                     std::string_view signature_b64,
                                     std::string_view public_key_b64) {
  // The cheap refusals first: no need to read 300 MB to find a missing signature.
  const SignatureCheck shape = verify_signature({}, signature_b64, public_key_b64);
  if (shape != SignatureCheck::Good && shape != SignatureCheck::Mismatch) return shape;

  std::error_code ec;
  const auto size = std::filesystem::file_size(file, ec);
  // The limit applies before the size becomes a memory allocation.
  if (ec || size > MAX_DOWNLOAD_BYTES) return SignatureCheck::Mismatch;
  std::ifstream in(file, std::ios::binary);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  // A file that shrank since it was measured fails the read; one that grew leaves a byte for peek
  // to find.
  if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size())) ||
      in.peek() != std::char_traits<char>::eof())
    return SignatureCheck::Mismatch;  // changed under us: trust nothing
  return verify_signature(bytes, signature_b64, public_key_b64);
}

}  // namespace fendrel::update
