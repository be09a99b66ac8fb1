// Small pieces shared by the files of the Shop music window; not part of the
// unit's interface.
#pragma once

#include "shopmusic/shopmusic.h"
#include "ui/ui_common.h"

#include <QHBoxLayout>
#include <QString>

#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace fendrel::shopmusic::kit {

// The catalogues as people know them, for the lines that say one did not answer.
inline QString catalogue_name(std::string_view source) {
  const wire::Catalogue* catalogue = wire::find_catalogue(source);
  return catalogue ? ui::qtext(catalogue->name) : QStringLiteral("The catalogue");
}

// The track's title, or its key when it has none.
inline QString title_or_key(const Track& track) {
  const std::string& title = track.title.value_or("");
  return ui::qtext(title.empty() ? track.key.value_or("") : title);
}

// Runs `work` on a thread of its own that nobody waits for: the process may
// end while it runs, and closing a window never waits for one.
template <typename Work>
void detach(Work&& work) {
  std::thread(std::forward<Work>(work)).detach();
}

// A row of widgets with the given margins and spacing.
inline QHBoxLayout* row_layout(int left, int top, int right, int bottom, int spacing) {
  auto* row = new QHBoxLayout;
  row->setContentsMargins(left, top, right, bottom);
  row->setSpacing(spacing);
  return row;
}

}  // namespace fendrel::shopmusic::kit
