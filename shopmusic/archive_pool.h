// The Internet Archive's pool of request threads: an Archive search asks for
// the metadata of up to a few dozen items, one request each, and asks ten at
// a time through one HTTP session. Private to the shop-music engine.
//
// Threads: the pool's threads call only the session (safe for several threads
// at once) and `should_stop`; every other callback runs on the caller's
// thread. Every pool thread is joined before the call returns.
#pragma once

#include "net/http.h"
#include "shopmusic/shopmusic.h"

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace fendrel::shopmusic {

// Requests in flight at once.
inline constexpr std::size_t ARCHIVE_POOL = 10;

// The metadata of each item in `identifiers` from `base`, in that order: an
// object with a `files` member (an empty list when the item gave none), or
// nullopt when a stop came first or the request failed in any way. `taken` is
// called on this thread with the count handed over so far, after each item;
// `failures` counts the items whose request failed (a stop is no failure).
// An exception on a pool thread (not expected) is thrown here once all are
// joined.
std::vector<std::optional<Json>> _archive_metadata(net::Session& session, const std::string& base,
                                                   const std::vector<std::string>& identifiers,
                                                   const StopFn& should_stop,
                                                   const std::function<void(std::size_t)>& taken,
                                                   int& failures);

}  // namespace fendrel::shopmusic
