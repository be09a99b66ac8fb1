// Helpers private to the shop-music engine, declared here so that its tests
// reach them. Nothing here is part of the unit's interface.
#pragma once

#include "net/http.h"
#include "shopmusic/shopmusic.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::shopmusic {

// A new HTTP client carrying the program's common headers (the User-Agent) and
// nothing else. Each search and each download run makes one.
net::Session _session();

// Catalogue HTML to plain text: tags removed, six entities decoded (each
// once, &amp; first), white space collapsed and trimmed.
std::string _strip_html(std::string_view text);

// An Internet Archive length ("213.5", "3:33", "0:01:05") in whole seconds;
// anything unreadable gives 0.
long long _archive_seconds(std::string_view raw);
long long _archive_seconds(const Json* raw);

}  // namespace fendrel::shopmusic
