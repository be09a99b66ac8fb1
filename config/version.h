// Who we are: product name, the one version text, the maker's addresses, the
// User-Agent every request sends, and the version compare of the updater.
#pragma once

#include "config/version_number.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fendrel::version {

namespace detail {
template <std::size_t N>
struct Text {
  std::array<char, N + 1> chars{};
  constexpr std::string_view view() const { return {chars.data(), N}; }
};
template <std::string_view const&... Parts>
constexpr auto join() {
  constexpr std::size_t n = (Parts.size() + ... + 0);
  Text<n> out;
  std::size_t i = 0;
  for (std::string_view p : {Parts...})
    for (char c : p) out.chars[i++] = c;
  return out;
}
inline constexpr std::string_view UA_PREFIX = "Korvant-Fendrel/";
inline constexpr std::string_view UA_MIDDLE = " (+";
inline constexpr std::string_view UA_END = ")";
}  // namespace detail

inline constexpr std::string_view PRODUCT_NAME = "Korvant Fendrel";
// The version text: project(VERSION ...) of the top CMakeLists.txt, through a
// header the build generates (config/version_number.h.in).
inline constexpr std::string_view VERSION = generated::VERSION;
inline constexpr std::string_view KIND = "fendrel";
inline constexpr std::string_view WEBSITE_URL = "https://korvant.example/";
inline constexpr std::string_view MANUAL_URL = "https://korvant.example/manual/?app=fendrel";

inline constexpr auto USER_AGENT_TEXT =
    detail::join<detail::UA_PREFIX, VERSION, detail::UA_MIDDLE, WEBSITE_URL, detail::UA_END>();
// "Korvant-Fendrel/1.0.1 (+https://korvant.example/)"
inline constexpr std::string_view USER_AGENT = USER_AGENT_TEXT.view();

// The headers of every request of the program: exactly one entry, User-Agent.
inline const std::vector<std::pair<std::string, std::string>> HTTP_HEADERS{
    {"User-Agent", std::string(USER_AGENT)}};

// "1.0.1" -> {1, 0, 1}; never empty (nothing readable gives {0}).
std::vector<unsigned long long> parse(std::optional<std::string_view> text);

// True when `candidate` parses greater than `current` (default: our version).
bool is_newer(std::optional<std::string_view> candidate,
              std::optional<std::string_view> current = VERSION);

}  // namespace fendrel::version
