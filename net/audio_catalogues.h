// What the collection and Shop music both ask of Jamendo and Freesound: the
// shape of a search, how each takes its key, and how Jamendo says no.
#pragma once

#include "base/json_io.h"
#include "net/http.h"

#include <optional>
#include <string>
#include <string_view>

namespace fendrel::net {

using json_io::Json;

// How a caller encodes the query values it gives: the collection's requests
// are form-encoded (text::form_encode), Shop music's percent-encoded with "/"
// kept. Both catalogues read either.
using Encode = std::string (*)(std::string_view);

namespace jamendo {

inline constexpr std::string_view TRACKS_PATH = "/v3.0/tracks/";

// A search for MP3 tracks. `include` names what each track carries besides
// its basics ("musicinfo", "musicinfo+licenses").
std::string tracks_url(std::string_view base, std::string_view client_id, std::string_view search,
                       long long limit, std::string_view include, Encode encode);

// Jamendo answers a request it refuses (a wrong client id, most often) with
// status 200 and "failed" in the reply's headers. Its reason on one line of
// at most 200 characters, without a closing full stop, or nullopt when the
// reply is no refusal.
std::optional<std::string> refusal(const Json& reply);

// False when a track of a reply says its author does not allow downloads
// (`audiodownload_allowed` false). Jamendo's terms ask that such a track be
// streamed only, so neither the collection nor Shop music downloads it. A
// track that does not say is allowed, as Jamendo's own players take it.
bool download_allowed(const Json& track);

}  // namespace jamendo

namespace freesound {

inline constexpr std::string_view SEARCH_PATH = "/apiv2/search/text/";

// A text search returning `fields` of each sound. `filter` is given encoded
// ("duration:[1%20TO%2060]"), or empty for none.
std::string search_url(std::string_view base, std::string_view query, long long page_size,
                       std::string_view fields, std::string_view filter, Encode encode);

// The header that carries the key.
Headers auth(std::string_view token);

}  // namespace freesound

}  // namespace fendrel::net
