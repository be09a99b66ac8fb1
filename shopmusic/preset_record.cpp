// Preset records of the rating service as the engine's Preset.
#include "base/json_read.h"
#include "shopmusic/shopmusic.h"

#include <algorithm>

namespace fendrel::shopmusic {

namespace {

// Numbers only, a fraction cut toward zero; a whole number past the largest
// long long is as large as one can be.
constexpr json_read::Whole NUMBER{.clamp = true};

long long number_at(const Json& record, std::string_view name) {
  return json_read::whole(json_read::member(record, name), NUMBER).value_or(0);
}

}  // namespace

Preset preset_from_record(const Json& record) {
  Preset preset;
  if (!record.is_object()) return preset;
  preset.name = json_read::string_at(record, "name");
  preset.source = json_read::string_at(record, "source");
  preset.query = json_read::string_at(record, "query");
  preset.description = json_read::string_at(record, "description");
  preset.count = std::min(number_at(record, "count"), MAX_COUNT);
  preset.min_seconds = number_at(record, "min_seconds");
  preset.max_seconds = number_at(record, "max_seconds");
  if (const Json* list = json_read::member(record, "license", json_read::Kind::List)) {
    std::vector<std::string> codes;
    for (const Json& code : *list)
      if (code.is_string()) codes.push_back(code.get<std::string>());
    preset.license = std::move(codes);
  }
  if (const Json* flag = json_read::member(record, "for_industry"))
    preset.for_industry = json_read::truthy(*flag);
  return preset;
}

}  // namespace fendrel::shopmusic
