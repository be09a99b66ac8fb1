#include "collect/detail.h"

#include "base/text.h"

#include <cmath>
#include <limits>

namespace fendrel::collect::detail {

namespace fs = std::filesystem;

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  if (it == value.end()) return nullptr;
  return &*it;
}

std::string text_of(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (m == nullptr || !m->is_string()) return {};
  return m->get<std::string>();
}

std::string text_of(const Json& value, std::string_view outer, std::string_view inner) {
  const Json* m = member(value, outer);
  if (m == nullptr) return {};
  return text_of(*m, inner);
}

namespace {

long long parse_whole(std::string_view s) {
  const std::string t = text::trim(s);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return 0;
  long long v = 0;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return 0;
    if (v > (std::numeric_limits<long long>::max() - 9) / 10) return 0;
    v = v * 10 + (t[i] - '0');
  }
  return negative ? -v : v;
}

}  // namespace

long long whole_number(const Json& value, std::string_view name) {
  const Json* m = member(value, name);
  if (m == nullptr) return 0;
  if (m->is_number_unsigned()) {
    const auto u = m->get<unsigned long long>();
    return u > static_cast<unsigned long long>(std::numeric_limits<long long>::max())
               ? std::numeric_limits<long long>::max()
               : static_cast<long long>(u);
  }
  if (m->is_number_integer()) return m->get<long long>();
  if (m->is_number_float()) {
    const double d = m->get<double>();
    if (!std::isfinite(d) || std::fabs(d) > 9.0e18) return 0;
    return static_cast<long long>(std::trunc(d));
  }
  if (m->is_string()) return parse_whole(m->get_ref<const std::string&>());
  return 0;
}

std::string safe_id(const Json& item) {
  const Json* id = member(item, "id");
  if (id == nullptr) return {};
  std::string raw;
  if (id->is_string()) {
    raw = id->get<std::string>();
  } else if (id->is_number()) {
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

std::string make_url(std::string_view base, std::string_view path, const Query& query) {
  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  char sep = '?';
  for (const auto& [name, value] : query) {
    url += sep;
    url += name;
    url += '=';
    url += value;
    sep = '&';
  }
  return url;
}

std::string enc(std::string_view value) {
  return text::form_encode(value);
}

}  // namespace fendrel::collect::detail
