// The manifest record. An earlier manifest.json is read by the strict reader
// of manifest_reader.cpp, which writes each carried-over entry straight into
// the layout it will be saved in, so a topic with tens of thousands of
// entries costs one pass over its text.
#include "collect/collector.h"
#include "collect/manifest_reader.h"

#include "base/json_io.h"
#include "base/json_read.h"

#include <array>
#include <optional>
#include <vector>

namespace fendrel::collect {

using namespace std::string_view_literals;

namespace {

// `v` as dump(2) writes it, nested lines indented for `depth`.
std::string dump_at(const Json& v, int depth) {
  // The strict handler makes dump throw on text that is not valid UTF-8. Newlines inside strings
  // come out escaped, so a raw '\n' in `flat` is a layout break, and the loop can indent after it
  // without changing a value.
  const std::string flat = v.dump(2, ' ', false, Json::error_handler_t::strict);
  std::string out;
  out.reserve(flat.size());
  for (char c : flat) {
    out += c;
    if (c == '\n') out.append(2 * depth, ' ');
  }
  return out;
}

}  // namespace

// On a result other than Ok, and on Ok without an items list, carried_, carried_count_ and files_
// stay as they were.
Manifest::Read Manifest::carry_over(std::string_view text) {
  manifest_reader::Carried read = manifest_reader::read_carried(text);
  if (read.read != Read::Ok) return read.read;
  if (read.items) {
    carried_ = std::move(*read.items);
    carried_count_ = read.count;
    files_.clear();
    files_.reserve(read.files.size() + 64);
    for (auto& f : read.files) files_.insert(std::move(f));
    // files_ was just emptied, so the names of entries already in doc go back in: it has to cover
    // the carried text and doc alike.
    const auto it = doc.find("items");
    if (it != doc.end() && it->is_array()) {
      for (const Json& entry : *it) {
        const Json* f = json_read::member(entry, "file");
        if (f != nullptr && f->is_string()) files_.insert(f->get<std::string>());
      }
    }
  }
  return Read::Ok;
}

void Manifest::set_items(const Json& items) {
  carried_.clear();
  carried_count_ = 0;
  files_.clear();
  for (const Json& entry : items) {
    // The same separator as in the reader's items() and in text(), so carried_ can be pasted
    // between brackets as it stands.
    if (carried_count_++ > 0) carried_ += ",\n    "sv;
    carried_ += dump_at(entry, 2);
    const Json* f = json_read::member(entry, "file");
    if (f != nullptr && f->is_string()) files_.insert(f->get<std::string>());
  }
}

void Manifest::add_entry(Json entry) {
  // `f` points into `entry`, so the name is copied out before the entry is moved away below.
  const Json* f = json_read::member(entry, "file");
  if (f != nullptr && f->is_string()) files_.insert(f->get<std::string>());
  Json& items = doc["items"];
  if (!items.is_array()) items = Json::array();
  items.push_back(std::move(entry));
}

std::size_t Manifest::size() const {
  const auto it = doc.find("items");
  return carried_count_ + (it != doc.end() && it->is_array() ? it->size() : 0);
}

Json Manifest::items() const {
  // carried_ is a bare run of joined entries and needs brackets to parse. Each call parses it
  // again; carried entries come first, as in text().
  Json all = carried_count_ > 0 ? Json::parse("[" + carried_ + "]") : Json::array();
  const auto it = doc.find("items");
  if (it != doc.end() && it->is_array())
    for (const Json& entry : *it) all.push_back(entry);
  return all;
}

// Writes doc member by member in the layout of dump(2) and pastes carried_ in at "items"; doc must
// have that member for the carried entries to be written.
std::string Manifest::text() const {
  std::string out;
  out.reserve(carried_.size() + 4096);
  out += '{';
  bool first = true;
  for (const auto& [name, value] : doc.items()) {
    out += first ? "\n  "sv : ",\n  "sv;
    first = false;
    out += '"';
    manifest_reader::escape_into(out, name);
    out += "\": "sv;
    if (name != "items") {
      out += dump_at(value, 1);
      continue;
    }
    const bool any_new = value.is_array() && !value.empty();
    if (carried_count_ == 0 && !any_new) {
      out += "[]"sv;
      continue;
    }
    out += '[';
    bool first_item = true;
    const auto next_item = [&] {
      out += first_item ? "\n    "sv : ",\n    "sv;
      first_item = false;
    };
    if (carried_count_ > 0) {
      // carried_ counts as one item here, because the separators between its own entries are
      // already in it.
      next_item();
      out += carried_;
    }
    if (any_new) {
      for (const Json& entry : value) {
        next_item();
        out += dump_at(entry, 2);
      }
    }
    out += "\n  ]"sv;
  }
  // `first` is still true when doc has no members, which gives "{}" on one line.
  out += first ? "}\n"sv : "\n}\n"sv;
  const std::string_view end = json_io::line_end();
  if (end == "\n") return out;
  std::string converted;
  converted.reserve(out.size() + out.size() / 16);
  // Strings hold no raw newline, so this swaps layout breaks only.
  for (char c : out) {
    if (c == '\n') {
      converted += end;
    } else {
      converted += c;
    }
  }
  return converted;
}

}  // namespace fendrel::collect
