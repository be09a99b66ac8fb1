/*
 * Turns untrusted reply values into text fit for file names and query strings; bad ids give an
 * empty string instead of an error.
 */
#include "collect/detail.h"

#include "base/json_read.h"
#include "base/text.h"

namespace fendrel::collect::detail {

std::string safe_id(const Json& item) {
  const Json* id = json_read::member(item, "id");
  if (id == nullptr) return {};
  std::string raw;
  if (id->is_string()) {
    raw = id->get<std::string>();
  } else if (id->is_number()) {
    // A number is filtered as its JSON text, so 12.5 loses its dot and becomes "125".
    raw = id->dump();
  } else {
    return {};
  }
  std::string out;
  for (char c : raw) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
    if (keep) out += c;
  }
  return out;
}

std::string enc(std::string_view value) {
  return text::form_encode(value);
}

}  // namespace fendrel::collect::detail
