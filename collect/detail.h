// Helpers shared by the engine's source files: reading service replies of any
// shape without throwing, and building query strings.
// Nothing here is part of the engine's interface.
#pragma once

#include "base/json_io.h"
#include "net/http.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::collect::detail {

using Json = json_io::Json;

// The member `name` of `value` when `value` is an object that has it; else null.
const Json* member(const Json& value, std::string_view name);

// The member as text when it is a non-empty string; else empty. Replies put
// null, numbers or lists where text belongs often enough.
std::string text_of(const Json& value, std::string_view name);
std::string text_of(const Json& value, std::string_view outer, std::string_view inner);

// The member read as a whole number: integers as they are, fractions cut toward
// zero, digit strings parsed; absent, null or anything else gives 0.
long long whole_number(const Json& value, std::string_view name);

// An item id fit for a file name: a string or a number written as text, keeping
// only ASCII letters, digits, "-" and "_". Empty when nothing usable is left.
std::string safe_id(const Json& item);

// Query members already encoded, joined with "&" after "?".
using Query = std::vector<std::pair<std::string, std::string>>;
std::string make_url(std::string_view base, std::string_view path, const Query& query);

// A form-encoded query value.
std::string enc(std::string_view value);

// `auth` when `url` is https and its host is `domain` or a sub-domain of it;
// no headers otherwise, so that a key never reaches another company's host.
net::Headers key_for(const std::string& url, const net::Headers& auth, std::string_view domain);

}  // namespace fendrel::collect::detail
