// The manifest reader (Manifest::carry_over) against nlohmann's parse and
// dump: it must accept exactly what the parser accepts, tell an object from
// other JSON, and write back exactly what dump(2) writes for the earlier
// entries, so that a saved manifest never changes what it carried over.
#include "base/json_io.h"
#include "base/text.h"
#include "collect/collector.h"
#include "fuzz/check.h"

#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

using fendrel::collect::Json;
using fendrel::collect::Manifest;

// Tells whether any object of a JSON text repeats a member name. The reader
// keeps both copies of a repeated member as written; the parser keeps one.
struct DuplicateFinder : nlohmann::json_sax<Json> {
  std::vector<std::set<std::string>> keys;
  bool duplicate = false;

  bool null() override { return true; }
  bool boolean(bool) override { return true; }
  bool number_integer(number_integer_t) override { return true; }
  bool number_unsigned(number_unsigned_t) override { return true; }
  bool number_float(number_float_t, const string_t&) override { return true; }
  bool string(string_t&) override { return true; }
  bool binary(binary_t&) override { return true; }
  bool start_object(std::size_t) override {
    keys.emplace_back();
    return true;
  }
  bool key(string_t& k) override {
    if (!keys.back().insert(k).second) duplicate = true;
    return true;
  }
  bool end_object() override {
    keys.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return true; }
  bool end_array() override { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }
};

Manifest fresh() {
  Manifest m;
  m.doc["topic"] = "café";
  m.doc["query"] = "café";
  m.doc["created_at"] = "2026-01-01T00:00:00Z";
  m.doc["items"] = Json::array();
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The collector hands over only UTF-8 text with its byte-order mark dropped.
  if (!fendrel::text::is_valid_utf8(text)) return 0;
  if (text != fendrel::json_io::strip_bom(text)) return 0;

  Manifest m = fresh();
  const Manifest::Read read = m.carry_over(text);
  // nlohmann's lexer takes a NUL byte for the end of the input; JSON has no
  // place for one, and neither has the reader.
  const Json reference = text.find('\0') != std::string_view::npos
                             ? Json(Json::value_t::discarded)
                             : Json::parse(text, nullptr, false);

  if (reference.is_discarded()) {
    FUZZ_CHECK(read == Manifest::Read::NotJson);
    FUZZ_CHECK(m.text() == fresh().text());  // a refused text changes nothing
    return 0;
  }
  FUZZ_CHECK(read != Manifest::Read::NotJson);
  if (!reference.is_object()) {
    FUZZ_CHECK(read == Manifest::Read::NotObject);
    return 0;
  }
  FUZZ_CHECK(read == Manifest::Read::Ok);

  // What the saved file must hold: this run's record with the earlier items.
  Json expected = fresh().doc;
  const auto items = reference.find("items");
  if (items != reference.end() && items->is_array()) expected["items"] = *items;
  FUZZ_CHECK(m.size() == expected["items"].size());

  const std::string saved = m.text();
  // Compared as written: a number beyond double's range is written as null.
  const std::string expected_text = fendrel::json_io::to_text(expected, 2);
  const Json written = Json::parse(expected_text);
  FUZZ_CHECK(Json::parse(saved) == written);
  DuplicateFinder finder;
  Json::sax_parse(text, &finder);
  if (!finder.duplicate) FUZZ_CHECK(saved == expected_text);

  // The duplicate check knows every earlier file name.
  for (const Json& entry : written["items"]) {
    if (!entry.is_object()) continue;
    const auto file = entry.find("file");
    if (file != entry.end() && file->is_string()) FUZZ_CHECK(m.has_file(file->get<std::string>()));
  }

  // A second run reads the saved file back to the same record.
  Manifest again = fresh();
  FUZZ_CHECK(again.carry_over(saved) == Manifest::Read::Ok);
  FUZZ_CHECK(Json::parse(again.text()) == written);
  return 0;
}
