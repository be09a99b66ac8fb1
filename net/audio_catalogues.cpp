/*
 * Builds the request addresses for two audio services and reads two facts from Jamendo replies:
 * whether a request was refused, and whether a track may be downloaded. Nothing is sent here;
 * callers supply the base address, the credentials and the encoder.
 */
#include "net/audio_catalogues.h"

#include "base/json_read.h"
#include "base/text.h"

namespace fendrel::net {

namespace jamendo {

std::string tracks_url(std::string_view base, std::string_view client_id, std::string_view search,
                       long long limit, std::string_view include, Encode encode) {
  // Only client_id and search go through `encode`; include is passed on as given.
  return text::make_url(base, TRACKS_PATH,
                        {{"client_id", encode(client_id)},
                         {"format", "json"},
                         {"limit", std::to_string(limit)},
                         {"search", encode(search)},
                         {"include", std::string(include)},
                         {"audioformat", "mp32"}});
}

std::optional<std::string> refusal(const Json& reply) {
  if (json_read::string_at(reply, "headers", "status") != "failed") return std::nullopt;
  std::string why = text::left_chars(
      text::collapse_spaces(text::trim(json_read::string_at(reply, "headers", "error_message")),
                            " "),
      200);
  while (!why.empty() && why.back() == '.') why.pop_back();
  // A blank message, or one of full stops only, is empty by now, so a refusal still carries a
  // reason.
  if (why.empty()) why = "the request was refused";
  return why;
}

bool download_allowed(const Json& track) {
  const Json* allowed = json_read::member(track, "audiodownload_allowed");
  // A missing or null member counts as allowed; only a value that is present and not truthy
  // forbids the download.
  return allowed == nullptr || allowed->is_null() || json_read::truthy(*allowed);
}

}  // namespace jamendo

namespace freesound {

std::string search_url(std::string_view base, std::string_view query, long long page_size,
                       std::string_view fields, std::string_view filter, Encode encode) {
  text::Query members{{"query", encode(query)}, {"page_size", std::to_string(page_size)}};
  // An empty filter is left out of the address altogether.
  if (!filter.empty()) members.emplace_back("filter", std::string(filter));
  members.emplace_back("fields", std::string(fields));
  return text::make_url(base, SEARCH_PATH, members);
}

Headers auth(std::string_view token) {
  return {{"Authorization", "Token " + std::string(token)}};
}

}  // namespace freesound

}  // namespace fendrel::net
