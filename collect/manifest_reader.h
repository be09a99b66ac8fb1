// The strict JSON reader of an earlier manifest.json, private to the
// collection: it checks the whole text as strictly as nlohmann's parser and
// keeps the "items" entries as the text they will be saved as, so a topic with
// tens of thousands of entries costs one pass over its text rather than a tree
// of objects built and serialised again.
#pragma once

#include "collect/collector.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::collect::manifest_reader {

// Appends `s` (UTF-8) in the escaped form of nlohmann's dump without
// ensure_ascii: quote, backslash and control characters only.
void escape_into(std::string& out, std::string_view s);

// What an earlier manifest text holds. Only `read` is set unless it is Ok.
struct Carried {
  Manifest::Read read = Manifest::Read::NotJson;
  // The last "items" member's entries in the saved layout (entries joined by
  // ",\n    ", nested lines indented for their depth) when it is a list.
  std::optional<std::string> items;
  std::size_t count = 0;           // entries in `items`
  std::vector<std::string> files;  // their "file" texts
};

// Reads `text` (valid UTF-8, no byte-order mark) in one pass.
Carried read_carried(std::string_view text);

}  // namespace fendrel::collect::manifest_reader
