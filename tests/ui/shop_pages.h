// Wikimedia Commons replies in their real shape for the Shop music window's
// tests and screenshots, served by a loopback FakeHost. Nothing here needs
// the rating service, so the Windows screenshot driver uses it too.
#pragma once

#include "tests/support/service_fakes.h"

#include <string>

namespace fendrel::testing {

// One Commons search result in the shape of formatversion=2.
inline Json commons_page(const std::string& title, const std::string& audio_url,
                         long long bytes = 300'000, double seconds = 75.0,
                         const std::string& licence = "CC BY-SA 4.0") {
  return {
      {"title", "File:" + title},
      {"imageinfo",
       Json::array(
           {{{"url", audio_url},
             {"descriptionurl", "https://commons.example/wiki/File:" + title},
             {"size", bytes},
             {"mime", "audio/ogg"},
             {"extmetadata",
              {{"Artist", {{"value", "Jane Player"}}}, {"LicenseShortName", {{"value", licence}}}}},
             {"metadata", Json::array({{{"name", "length"}, {"value", seconds}}})}}})}};
}

inline void serve_commons(FakeHost& commons, const Json& pages) {
  commons.json("/w/api.php", {{"batchcomplete", true}, {"query", {{"pages", pages}}}});
}

}  // namespace fendrel::testing
