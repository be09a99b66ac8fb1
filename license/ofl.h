// The SIL Open Font License 1.1, which every collected font carries: the
// licence asks that redistributed fonts come with its text, so the fonts
// folder gets an OFL.txt beside them.
#pragma once

#include <filesystem>
#include <string_view>

namespace fendrel::license {

// The licence's text as published, lines ending in "\n".
extern const std::string_view OFL_TEXT;

// Writes OFL.txt into `fonts_folder` (the platform's line ends) unless a file
// of that name is already there; gives true when it wrote one. Written whole
// through a temporary file. Throws std::system_error when it cannot.
bool write_ofl(const std::filesystem::path& fonts_folder);

}  // namespace fendrel::license
