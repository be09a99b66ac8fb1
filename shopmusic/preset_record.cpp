// Preset records of the rating service as the engine's Preset.
#include "shopmusic/pcserver.h"
#include "shopmusic/shopmusic.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace fendrel::shopmusic {

namespace {

std::string text_of(const Json& record, const char* name) {
  const auto it = record.find(name);
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

long long whole_of(const Json& record, const char* name) {
  const auto it = record.find(name);
  if (it == record.end()) return 0;
  // A whole number past the largest long long is as large as one can be.
  if (it->is_number_unsigned())
    return static_cast<long long>(std::min<unsigned long long>(
        it->get<unsigned long long>(), std::numeric_limits<long long>::max()));
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    const double value = it->get<double>();
    // Out of range or not a number: absent, never undefined behaviour.
    if (std::isfinite(value) && std::fabs(value) < 1e15) return static_cast<long long>(value);
  }
  return 0;
}

}  // namespace

Preset preset_from_record(const Json& record) {
  Preset preset;
  if (!record.is_object()) return preset;
  preset.name = text_of(record, "name");
  preset.source = text_of(record, "source");
  preset.query = text_of(record, "query");
  preset.description = text_of(record, "description");
  preset.count = std::min(whole_of(record, "count"), MAX_COUNT);
  preset.min_seconds = whole_of(record, "min_seconds");
  preset.max_seconds = whole_of(record, "max_seconds");
  if (const auto it = record.find("license"); it != record.end() && it->is_array()) {
    std::vector<std::string> codes;
    for (const Json& code : *it)
      if (code.is_string()) codes.push_back(code.get<std::string>());
    preset.license = std::move(codes);
  }
  if (const auto it = record.find("for_industry"); it != record.end())
    preset.for_industry = pcserver::_truthy(*it);
  return preset;
}

}  // namespace fendrel::shopmusic
