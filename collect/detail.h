// Helpers shared by the collection's source files: item ids and addresses.
// Replies are read through base/json_read.
// Nothing here is part of the engine's interface.
#pragma once

#include "base/json_io.h"
#include "base/text.h"
#include "net/http.h"

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::collect::detail {

using Json = json_io::Json;

// An item id fit for a file name: a string or a number written as text, keeping
// only ASCII letters, digits, "-" and "_". Empty when nothing usable is left.
std::string safe_id(const Json& item);

using text::make_url;
using text::Query;

// A form-encoded query value.
std::string enc(std::string_view value);

// `auth` when `url` is https and its host is `domain` or a sub-domain of it;
// no headers otherwise, so that a key never reaches another company's host.
net::Headers key_for(const std::string& url, const net::Headers& auth, std::string_view domain);

}  // namespace fendrel::collect::detail
