// Lenient reading of JSON that comes from outside: catalogue and service
// replies put numbers where text belongs, text where numbers belong, a list
// where one value was expected, or leave members out. Every reader here takes
// such a value as it comes and never throws: a member of the wrong type is
// absent, and the caller chooses what absent means.
//
// Parse the text with json_io::parse_outside first (it caps the nesting);
// these readers then walk at most one level each, except `text`, which joins
// the entries of a list and so recurses once per level of that list.
#pragma once

#include "base/json_io.h"

#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace fendrel::json_read {

using Json = json_io::Json;

// The member `name` of `value` when `value` is an object that has it; else
// nullptr. The pointer form lets lookups chain: a nullptr passes through.
const Json* member(const Json& value, std::string_view name);
const Json* member(const Json* value, std::string_view name);

enum class Kind { Text, Number, List, Object, Flag };
// The member when it is of `kind` (any number for Number); else nullptr.
const Json* member(const Json& value, std::string_view name, Kind kind);

// The member when it is text; else empty text.
std::string string_at(const Json& value, std::string_view name);
std::string string_at(const Json& value, std::string_view outer, std::string_view inner);

// A value as text: text as it is, a number as its digits (a whole number in
// a fraction's clothing, 12.0, as "12"), a flag as "true" or "false", a list
// as its entries' texts joined with ", " (empty ones left out); null, absent
// and objects give empty text.
std::string text(const Json* value);
std::string text_at(const Json& value, std::string_view name);

// How a whole number is read. Integers are taken as they are; a fraction is
// cut toward zero, or refused when `fractions` is false and it has a part
// after the point; text counts only when `text` is true, and then only as
// optional blanks, at most one sign and decimal digits. A value outside
// [min, max] becomes the nearer bound when `clamp` is true, else is refused.
struct Whole {
  long long min = std::numeric_limits<long long>::min();
  long long max = std::numeric_limits<long long>::max();
  bool clamp = false;
  bool fractions = true;
  bool text = false;
};

// The value read as a whole number under `rule`; nullopt when it is absent,
// null, of another type, not finite, or refused by the rule.
std::optional<long long> whole(const Json* value, const Whole& rule = {});

// True unless the value is null, false, zero, or an empty text, list or
// object: the one truth rule for flags read from outside (service replies and
// the settings file alike).
bool truthy(const Json& value);

}  // namespace fendrel::json_read
