/*
 * Turns tracks, search outcomes and download results into the strings the window shows, keeping no
 * state between calls. _row_speech builds on _row_texts, and both return their strings in the
 * order of TrackList's columns, which show_tracks uses as indexes. _failed_rows works out which
 * rows a download missed, in the form show_tracks takes as `failed`. The remaining functions word
 * the status lines and cautions and choose the folder.
 */
#include "shopmusic/shopmusic_ui_texts.h"

#include "base/text.h"
#include "shopmusic/shopmusic_ui_kit.h"
#include "ui/ui_common.h"

#include <QStringList>

#include <fmt/format.h>

#include <algorithm>

namespace fendrel::shopmusic {

namespace fs = std::filesystem;

namespace {

// Eight failures give six lines; the status line still counts all eight.
constexpr std::size_t FAILURE_LINES = 6;

}  // namespace

using kit::catalogue_name;
using kit::title_or_key;

// ---------------------------------------------------------------- pure pieces

fs::path _dest_folder(const Preset& preset, const fs::path& assets_root) {
  std::string name = text::strip_unsafe_filename_chars(preset.name);
  // White space and dots off both ends, as long as either is left there.
  for (std::string before; before != name;) {
    before = name;
    name = text::trim(name);
    while (!name.empty() && name.front() == '.') name.erase(0, 1);
    while (!name.empty() && name.back() == '.') name.pop_back();
  }
  // A name of dots alone, such as "..", is empty by now and gets this fallback, so it cannot stand
  // for the parent folder.
  if (name.empty()) name = "music";
  return assets_root / "shop_music" / text::utf8_path(name);
}

// Reports hide votes: 2 reports and 5 votes give "2 report(s)". Without reports, 5 votes give
// "+5", -3 gives "-3" and 0 gives "-".
std::array<QString, 5> _row_texts(const Track& track, bool ticked) {
  QString rating;
  if (track.reports != 0)
    rating = QStringLiteral("%1 report(s)").arg(track.reports);
  else if (track.votes > 0)
    rating = QStringLiteral("+%1").arg(track.votes);
  else if (track.votes < 0)
    rating = QString::number(track.votes);
  else
    rating = QStringLiteral("-");
  return {ticked ? QStringLiteral("V") : QString(), title_or_key(track), ui::qtext(track.minutes()),
          ui::qtext(track.license_code.value_or("")).toUpper(), rating};
}

// Puts words where the visible cell is blank or only a sign, so an unrated track is "not rated"
// instead of "-". The first string stays empty because show_tracks sets the tick cell's text
// itself.
std::array<QString, 5> _row_speech(const Track& track) {
  const auto texts = _row_texts(track, false);
  const QString& length = texts[2];
  QString licence = texts[3];
  if (licence.isEmpty()) licence = QStringLiteral("UNKNOWN");
  const QString length_said = length.isEmpty() ? QStringLiteral("length unknown") : length;
  const QString rating_said = track.reports != 0 ? texts[4]
                              : track.votes == 0 ? QStringLiteral("not rated")
                                                 : QStringLiteral("rated %1").arg(texts[4]);
  QString author = ui::qtext(track.author.value_or(""));
  if (author.isEmpty()) author = QStringLiteral("Unknown");
  return {QString(),
          QStringLiteral("%1, %2, licence %3, %4, %5")
              .arg(texts[1], author, licence, length_said, rating_said),
          QStringLiteral("Length %1").arg(length_said), QStringLiteral("Licence %1").arg(licence),
          QStringLiteral("Rating: %1").arg(rating_said)};
}

// Tracks found come first, with any gap added in brackets: 12 found with 3 of 40 unchecked gives
// the count, then "did not answer for 3 of 40 items". The trouble decides the whole message only
// when nothing was found.
QString _find_status(std::size_t found, std::string_view source, const SearchTrouble& trouble) {
  const QString unchecked = QStringLiteral("%1 did not answer for %2 of %3 items")
                                .arg(catalogue_name(source))
                                .arg(trouble.unchecked)
                                .arg(trouble.checked);
  if (found > 0) {
    QString line = QStringLiteral("%1 track(s) found. Untick the ones you do not want.").arg(found);
    if (trouble.unchecked > 0) line += QStringLiteral(" (%1.)").arg(unchecked);
    return line;
  }
  if (trouble.unanswered)
    return QStringLiteral("%1 did not answer. Try again later.").arg(catalogue_name(source));
  if (trouble.unchecked > 0) return unchecked + QStringLiteral(". Try again later.");
  return QStringLiteral("Nothing was found for that list. Try another one.");
}

// An empty result means no caution; show_tracks then leaves the cell in its normal colour.
QString _licence_tip(std::string_view code) {
  return ui::qtext(license_caution(code));
}

// Codes are compared exactly, in lower case. With neither kind present the result is an empty
// string.
QString _licence_caution(const std::vector<Track>& tracks) {
  const auto count = [&](std::string_view code) {
    return std::count_if(tracks.begin(), tracks.end(),
                         [&](const Track& t) { return t.license_code.value_or("") == code; });
  };
  QStringList parts;
  if (const auto nc = count("nc"); nc > 0)
    parts << QStringLiteral("%1 track(s) marked NC: the author does not allow use in a business.")
                 .arg(nc);
  if (const auto unknown = count("unknown"); unknown > 0)
    parts << QStringLiteral(
                 "%1 track(s) without a licence: check the track's page before playing it in "
                 "public.")
                 .arg(unknown);
  return parts.join(u' ');
}

// Walks the picked tracks in order beside the two result lists, each with its own position. With
// picks a, b, c, d on rows 0, 2, 5, 7, saved a and c, and b failed, it passes a, maps row 2 to b's
// reason, passes c and stops at d. This needs rows[k] to belong to picked[k] and both lists to
// keep the picked order.
std::map<int, std::string> _failed_rows(const std::vector<int>& rows,
                                        const std::vector<Track>& picked,
                                        const DownloadResult& result) {
  std::map<int, std::string> failed;
  std::size_t got = 0, next_failure = 0;
  for (std::size_t k = 0; k < picked.size() && k < rows.size(); ++k) {
    if (got < result.tracks.size() && result.tracks[got].first.key == picked[k].key) {
      ++got;
      continue;
    }
    if (next_failure >= result.failed.size()) break;  // not reached: the run stopped
    const auto& [what, why] = result.failed[next_failure];
    // Failures carry a title or key as text, so the comparison must build it with the same
    // title_or_key.
    if (what != title_or_key(picked[k]).toStdString()) break;  // the run ended otherwise
    failed.emplace(rows[k], why);
    ++next_failure;
  }
  return failed;
}

// The saved count is shown even at 0, the other parts only when they apply: "3 track(s) saved - 2
// already there - stopped", then the folder.
QString _download_status(const DownloadResult& result, const fs::path& folder) {
  QStringList parts{QStringLiteral("%1 track(s) saved").arg(result.got)};
  if (result.skipped > 0) parts << QStringLiteral("%1 already there").arg(result.skipped);
  if (!result.failed.empty())
    parts << QStringLiteral("%1 could not be downloaded").arg(result.failed.size());
  if (result.stopped) parts << QStringLiteral("stopped");
  return parts.join(QStringLiteral(" - ")) + QStringLiteral("   ->   ") + ui::native_path(folder);
}

std::vector<std::string> _download_details(const DownloadResult& result, const fs::path& folder) {
  std::vector<std::string> lines;
  for (std::size_t i = 0; i < result.failed.size() && i < FAILURE_LINES; ++i)
    lines.push_back(
        fmt::format("Could not get {} ({})", result.failed[i].first, result.failed[i].second));
  // A run that saved nothing new names no folder here.
  if (result.got > 0) {
    lines.push_back(
        fmt::format("Shop music saved to: {}", text::path_utf8(fs::path(folder).make_preferred())));
    lines.emplace_back("A CREDITS.txt file is in that folder - keep it with the music.");
  }
  return lines;
}

}  // namespace fendrel::shopmusic
