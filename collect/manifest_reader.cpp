// The strict JSON reader behind Manifest::carry_over (RFC 8259, as strict as
// nlohmann's parser), which writes each carried-over entry straight into the
// layout it will be saved in (what nlohmann's dump(2) would give for it).
#include "collect/manifest_reader.h"

#include <array>

namespace fendrel::collect::manifest_reader {

using namespace std::string_view_literals;

void escape_into(std::string& out, std::string_view s) {
  static constexpr char HEX[] = "0123456789abcdef";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\""sv;
        break;
      case '\\':
        out += "\\\\"sv;
        break;
      case '\b':
        out += "\\b"sv;
        break;
      case '\f':
        out += "\\f"sv;
        break;
      case '\n':
        out += "\\n"sv;
        break;
      case '\r':
        out += "\\r"sv;
        break;
      case '\t':
        out += "\\t"sv;
        break;
      default:
        if (c < 0x20) {
          out += "\\u00"sv;
          out += HEX[c >> 4];
          out += HEX[c & 15];
        } else {
          out += ch;
        }
    }
  }
}

namespace {

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The bytes that end a plain run inside a string: quote, backslash, controls.
constexpr auto STRING_STOP = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = true;
  stop['\\'] = true;
  return stop;
}();

// A strict JSON reader (RFC 8259, as strict as nlohmann's parser) that can
// write what it reads in the saved layout. Every function gives false on a
// syntax error; `out` may be null when only checking.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  void skip_space() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\r' || s_[i_] == '\t'))
      ++i_;
  }
  bool at_end() const { return i_ == s_.size(); }
  bool peek(char c) const { return i_ < s_.size() && s_[i_] == c; }
  bool eat(char c) {
    if (!peek(c)) return false;
    ++i_;
    return true;
  }

  // A string: its decoded text into `decoded` and/or its saved form (quotes
  // included) into `out`.
  bool string(std::string* decoded, std::string* out) {
    if (!eat('"')) return false;
    const std::size_t start = i_;
    bool plain = true;  // no escapes: the saved form is the text as it stands
    const char* const data = s_.data();
    const std::size_t size = s_.size();
    while (true) {
      while (i_ < size && !STRING_STOP[static_cast<unsigned char>(data[i_])]) ++i_;
      if (i_ >= size) return false;
      const auto c = static_cast<unsigned char>(data[i_]);
      if (c == '"') break;
      if (c < 0x20) return false;
      plain = false;  // a backslash: skip the escaped character
      i_ += 2;
    }
    const std::string_view raw = s_.substr(start, i_ - start);
    ++i_;
    if (plain) {
      if (decoded) decoded->assign(raw);
      if (out) {
        *out += '"';
        *out += raw;
        *out += '"';
      }
      return true;
    }
    std::string text;
    if (!unescape(raw, text)) return false;
    if (out) {
      *out += '"';
      escape_into(*out, text);
      *out += '"';
    }
    if (decoded) *decoded = std::move(text);
    return true;
  }

  // Any value, written at `depth` (its nested lines indented 2 * depth + 2).
  // Containers are tracked on a stack of our own rather than by recursion, so
  // that nesting as deep as the JSON parser accepts (it has no limit) costs
  // memory, never the thread's stack.
  bool value(std::string* out, int depth) {
    std::vector<char> open;  // the closing bracket of each open container
    const auto indent = [&](std::size_t level) {
      if (out) out->append(2 * (static_cast<std::size_t>(depth) + level), ' ');
    };
    // After "{" or ",": the member's name and colon.
    const auto member_name = [&] {
      skip_space();
      if (!string(nullptr, out)) return false;
      skip_space();
      if (!eat(':')) return false;
      if (out) *out += ": "sv;
      return true;
    };
    while (true) {
      skip_space();
      if (i_ >= s_.size()) return false;
      const char c = s_[i_];
      if (c == '{' || c == '[') {
        ++i_;
        const char close = c == '{' ? '}' : ']';
        skip_space();
        if (eat(close)) {
          if (out) *out += c == '{' ? "{}"sv : "[]"sv;
        } else {
          if (out) {
            *out += c;
            *out += '\n';
          }
          open.push_back(close);
          indent(open.size());
          if (close == '}' && !member_name()) return false;
          continue;  // the first member's value
        }
      } else if (!scalar(out)) {
        return false;
      }
      // A value is complete: close what ends here, or go on to the next member.
      while (true) {
        if (open.empty()) return true;
        skip_space();
        if (eat(',')) {
          if (out) *out += ",\n"sv;
          indent(open.size());
          if (open.back() == '}' && !member_name()) return false;
          break;
        }
        if (!eat(open.back())) return false;
        if (out) {
          *out += '\n';
          indent(open.size() - 1);
          *out += open.back();
        }
        open.pop_back();
      }
    }
  }

  bool scalar(std::string* out) {
    switch (s_[i_]) {
      case '"':
        return string(nullptr, out);
      case 't':
        return literal("true", out);
      case 'f':
        return literal("false", out);
      case 'n':
        return literal("null", out);
      default:
        return number(out);
    }
  }

  // An object; when `file` is given, the decoded text of a string member
  // "file" directly inside it (the last one, as a parser keeps it).
  bool object(std::string* out, int depth, std::optional<std::string>* file) {
    if (!eat('{')) return false;
    skip_space();
    if (eat('}')) {
      if (out) *out += "{}"sv;
      return true;
    }
    if (out) *out += "{\n"sv;
    std::string key;
    while (true) {
      skip_space();
      if (out) out->append(2 * depth + 2, ' ');
      key.clear();
      if (!string(&key, out)) return false;
      skip_space();
      if (!eat(':')) return false;
      if (out) *out += ": "sv;
      skip_space();
      if (file != nullptr && key == "file") {
        if (peek('"')) {
          std::string decoded;
          if (!string(&decoded, out)) return false;
          *file = std::move(decoded);
        } else {
          if (!value(out, depth + 1)) return false;
          file->reset();
        }
      } else if (!value(out, depth + 1)) {
        return false;
      }
      skip_space();
      if (eat(',')) {
        if (out) *out += ",\n"sv;
        continue;
      }
      if (!eat('}')) return false;
      if (out) {
        *out += '\n';
        out->append(2 * depth, ' ');
        *out += '}';
      }
      return true;
    }
  }

  // The elements of the "items" array in their saved form at depth 2, joined
  // the way they are written, into one text.
  bool items(std::string& out, std::size_t& count, std::vector<std::string>& files) {
    if (!eat('[')) return false;
    skip_space();
    if (eat(']')) return true;
    std::optional<std::string> file;
    while (true) {
      skip_space();
      if (count++ > 0) out += ",\n    "sv;
      file.reset();
      if (peek('{')) {
        if (!object(&out, 2, &file)) return false;
        if (file) files.push_back(std::move(*file));
      } else if (!value(&out, 2)) {
        return false;
      }
      skip_space();
      if (eat(',')) continue;
      return eat(']');
    }
  }

 private:
  bool literal(std::string_view word, std::string* out) {
    if (s_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    if (out) *out += word;
    return true;
  }

  bool number(std::string* out) {
    const std::size_t start = i_;
    const auto digit = [&] { return i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '9'; };
    const bool negative = eat('-');
    if (!digit()) return false;
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (digit()) ++i_;
    }
    bool whole = true;
    if (eat('.')) {
      whole = false;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      whole = false;
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (!digit()) return false;
      while (digit()) ++i_;
    }
    const std::string_view token = s_.substr(start, i_ - start);
    // Whole numbers that fit stay as they are (nlohmann keeps them as
    // integers); anything else is written the way nlohmann writes it.
    const std::size_t digits = token.size() - (negative ? 1 : 0);
    if (whole && digits < 19) {
      if (out) *out += (token == "-0") ? std::string_view("0") : token;
      return true;
    }
    // A number beyond a double's range (1e400) is refused by nlohmann's
    // parser, so it is no JSON here either, wherever it stands.
    const Json number = Json::parse(token, nullptr, false);
    if (number.is_discarded()) return false;
    if (out) *out += number.dump();
    return true;
  }

  static int hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return -1;
    int v = 0;
    for (std::size_t k = at; k < at + 4; ++k) {
      const char c = s[k];
      v <<= 4;
      if (c >= '0' && c <= '9') {
        v |= c - '0';
      } else if (c >= 'a' && c <= 'f') {
        v |= c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        v |= c - 'A' + 10;
      } else {
        return -1;
      }
    }
    return v;
  }

  static bool unescape(std::string_view raw, std::string& text) {
    text.reserve(raw.size());
    for (std::size_t k = 0; k < raw.size(); ++k) {
      if (raw[k] != '\\') {
        text += raw[k];
        continue;
      }
      if (++k >= raw.size()) return false;
      switch (raw[k]) {
        case '"':
          text += '"';
          break;
        case '\\':
          text += '\\';
          break;
        case '/':
          text += '/';
          break;
        case 'b':
          text += '\b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'u': {
          int cp = hex4(raw, k + 1);
          if (cp < 0) return false;
          k += 4;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (k + 2 >= raw.size() || raw[k + 1] != '\\' || raw[k + 2] != 'u') return false;
            const int low = hex4(raw, k + 3);
            if (low < 0xDC00 || low > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            k += 6;
          }
          append_utf8(text, static_cast<char32_t>(cp));
          break;
        }
        default:
          return false;
      }
    }
    return true;
  }

  std::string_view s_;
  std::size_t i_ = 0;
};

Manifest::Read scan(std::string_view text, Carried& c) {
  using Read = Manifest::Read;
  Reader r(text);
  r.skip_space();
  if (!r.peek('{')) {
    if (!r.value(nullptr, 0)) return Read::NotJson;
    r.skip_space();
    return r.at_end() ? Read::NotObject : Read::NotJson;
  }
  r.eat('{');
  // The last "items" counts, as a parser keeps it.
  r.skip_space();
  if (!r.eat('}')) {
    std::string key;
    while (true) {
      r.skip_space();
      key.clear();
      if (!r.string(&key, nullptr)) return Read::NotJson;
      r.skip_space();
      if (!r.eat(':')) return Read::NotJson;
      r.skip_space();
      if (key == "items") {
        c.items.reset();
        c.files.clear();
        c.count = 0;
        if (r.peek('[')) {
          c.items.emplace();
          c.items->reserve(text.size());
          if (!r.items(*c.items, c.count, c.files)) return Read::NotJson;
        } else if (!r.value(nullptr, 1)) {
          return Read::NotJson;
        }
      } else if (!r.value(nullptr, 1)) {
        return Read::NotJson;
      }
      r.skip_space();
      if (r.eat(',')) continue;
      if (!r.eat('}')) return Read::NotJson;
      break;
    }
  }
  r.skip_space();
  if (!r.at_end()) return Read::NotJson;
  return Read::Ok;
}

}  // namespace

Carried read_carried(std::string_view text) {
  Carried carried;
  carried.read = scan(text, carried);
  return carried;
}

}  // namespace fendrel::collect::manifest_reader
