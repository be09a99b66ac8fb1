// The pure pieces of the Shop music window: the download folder's name, the
// texts of a list row, and the lines that tell the user what a find or a
// download did. No widgets; any thread.
#pragma once

#include "shopmusic/shopmusic.h"

#include <QString>

#include <array>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace fendrel::shopmusic {

// The folder a download for `preset` goes to: its name cleaned for a folder
// ("music" when nothing is left) inside "shop_music" of `assets_root`.
std::filesystem::path _dest_folder(const Preset& preset, const std::filesystem::path& assets_root);

// "V", the title (or key), the length, the licence code in capitals, the rating.
std::array<QString, 5> _row_texts(const Track& track, bool ticked);
// The same row for a screen reader, by column (the tick cell's is empty): the
// title cell reads "title, author, licence, length, rating"; the others name
// their column ("Length 3:05").
std::array<QString, 5> _row_speech(const Track& track);

// The status line after a find of `found` tracks from `source`: the count, or
// why nothing is listed (a catalogue that did not answer is no empty list).
QString _find_status(std::size_t found, std::string_view source, const SearchTrouble& trouble);

// The caution for tracks whose licence does not allow a shop (NC) or that
// have none (UNKNOWN), with how many; empty when the list has neither.
QString _licence_caution(const std::vector<Track>& tracks);
// What a licence code means for a shop, for its cell's tooltip; empty when
// the code needs no word.
QString _licence_tip(std::string_view code);

// Which of the rows handed to a download failed, and why: `rows[k]` is the
// list row of `picked[k]`. The download handles its tracks in order and each
// one is got, failed or never reached (a stop).
std::map<int, std::string> _failed_rows(const std::vector<int>& rows,
                                        const std::vector<Track>& picked,
                                        const DownloadResult& result);

// The download's status line, and the details lines it adds.
QString _download_status(const DownloadResult& result, const std::filesystem::path& folder);
std::vector<std::string> _download_details(const DownloadResult& result,
                                           const std::filesystem::path& folder);

}  // namespace fendrel::shopmusic
