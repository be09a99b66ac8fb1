/*
 * Turns loosely typed JSON values into text, whole numbers and truth values. Lookups go through
 * `member`, which returns a pointer into the caller's value, good only while that value lives and
 * stays unmodified. `whole` picks a path by how the number is stored; `bounded` then applies the
 * rule's limits, while `below` and `above` choose between the nearer bound and a refusal.
 */
#include "base/json_read.h"

#include "base/text.h"

#include <cmath>

namespace fendrel::json_read {

const Json* member(const Json& value, std::string_view name) {
  if (!value.is_object()) return nullptr;
  const auto it = value.find(name);
  return it == value.end() ? nullptr : &*it;
}

const Json* member(const Json* value, std::string_view name) {
  return value == nullptr ? nullptr : member(*value, name);
}

// An explicit null matches no Kind, so it looks the same to the caller as a missing member.
const Json* member(const Json& value, std::string_view name, Kind kind) {
  const Json* m = member(value, name);
  if (m == nullptr) return nullptr;
  switch (kind) {
    case Kind::Text:
      return m->is_string() ? m : nullptr;
    case Kind::Number:
      return m->is_number() ? m : nullptr;
    case Kind::List:
      return m->is_array() ? m : nullptr;
    case Kind::Object:
      return m->is_object() ? m : nullptr;
    case Kind::Flag:
      return m->is_boolean() ? m : nullptr;
  }
  return nullptr;
}

std::string string_at(const Json& value, std::string_view name) {
  const Json* m = member(value, name, Kind::Text);
  return m == nullptr ? std::string() : m->get<std::string>();
}

std::string string_at(const Json& value, std::string_view outer, std::string_view inner) {
  const Json* m = member(value, outer);
  return m == nullptr ? std::string() : string_at(*m, inner);
}

std::string text(const Json* v) {
  if (v == nullptr) return {};
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer() || v->is_number_unsigned()) return v->dump();
  if (v->is_number_float()) {
    const double d = v->get<double>();
    // Below 1e15 a double holds whole numbers exactly and the cast cannot overflow, so 12.0 gives
    // "12"; 12.5 and 1e15 go to dump instead.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
      return std::to_string(static_cast<long long>(d));
    return v->dump();
  }
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_array()) {
    std::string out;
    for (const Json& e : *v) {
      // Nested lists flatten into one line: [1, [2, 3], null] gives "1, 2, 3".
      const std::string t = text(&e);
      if (t.empty()) continue;
      if (!out.empty()) out += ", ";
      out += t;
    }
    return out;
  }
  return {};
}

std::string text_at(const Json& value, std::string_view name) {
  return text(member(value, name));
}

namespace {

// 2^63 is exact as a double; the greatest long long, 2^63 - 1, is not and would round up to it.
constexpr double TWO_TO_63 = 9223372036854775808.0;

std::optional<long long> below(const Whole& rule) {
  return rule.clamp ? std::optional(rule.min) : std::nullopt;
}
std::optional<long long> above(const Whole& rule) {
  return rule.clamp ? std::optional(rule.max) : std::nullopt;
}

std::optional<long long> bounded(long long n, const Whole& rule) {
  if (n < rule.min) return below(rule);
  if (n > rule.max) return above(rule);
  return n;
}

// A magnitude and its sign, anywhere in the unsigned range.
std::optional<long long> bounded(unsigned long long magnitude, bool negative, const Whole& rule) {
  constexpr auto LIMIT = static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (!negative)
    return magnitude > LIMIT ? above(rule) : bounded(static_cast<long long>(magnitude), rule);
  // A negative magnitude may reach LIMIT + 1, as the least long long lies one further from zero
  // than the greatest.
  if (magnitude > LIMIT + 1) return below(rule);
  // -(LIMIT + 1) is the least long long; compute it without overflowing.
  return bounded(magnitude == LIMIT + 1 ? std::numeric_limits<long long>::min()
                                        : -static_cast<long long>(magnitude),
                 rule);
}

// Blanks, at most one sign, then decimal digits only.
std::optional<long long> from_text(std::string_view raw, const Whole& rule) {
  const std::string t = text::trim(raw);
  std::size_t i = 0;
  bool negative = false;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
  if (i == t.size()) return std::nullopt;
  constexpr auto MAX = std::numeric_limits<unsigned long long>::max();
  unsigned long long v = 0;
  bool huge = false;
  for (; i < t.size(); ++i) {
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    const auto digit = static_cast<unsigned>(t[i] - '0');
    // Tests for overflow before multiplying: with v = 1844674407370955161 a next digit 5 just
    // fits, 6 does not. The loop still runs on after that, so a later non-digit refuses the text
    // rather than clamping it.
    if (v > (MAX - digit) / 10) huge = true;
    if (!huge) v = v * 10 + digit;
  }
  if (huge) return negative ? below(rule) : above(rule);
  return bounded(v, negative, rule);
}

}  // namespace

std::optional<long long> whole(const Json* v, const Whole& rule) {
  if (v == nullptr) return std::nullopt;
  // Must come before the integer test, which is true for unsigned values too: reading 2^63 or more
  // as long long would wrap to a negative number.
  if (v->is_number_unsigned()) return bounded(v->get<unsigned long long>(), false, rule);
  if (v->is_number_integer()) return bounded(v->get<long long>(), rule);
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!std::isfinite(d)) return std::nullopt;
    if (!rule.fractions && d != std::trunc(d)) return std::nullopt;
    const double t = std::trunc(d);
    // Both tests must precede the cast, which is undefined for a double out of range. They differ
    // because -2^63 fits a long long and 2^63 does not.
    if (t < -TWO_TO_63) return below(rule);
    if (t >= TWO_TO_63) return above(rule);
    return bounded(static_cast<long long>(t), rule);
  }
  if (v->is_string() && rule.text) return from_text(v->get_ref<const std::string&>(), rule);
  return std::nullopt;
}

// Text and containers count by size, not content: "0", "false" and [0] are all true.
bool truthy(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return false;
    case Json::value_t::boolean:
      return value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<long long>() != 0;
    case Json::value_t::number_unsigned:
      return value.get<unsigned long long>() != 0;
    case Json::value_t::number_float:
      return value.get<double>() != 0.0;
    case Json::value_t::string:
      // Json::empty() is false for every text, so ask the text itself.
      return !value.get_ref<const std::string&>().empty();
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return !value.empty();
    case Json::value_t::discarded:
      return false;
  }
  return false;
}

}  // namespace fendrel::json_read
