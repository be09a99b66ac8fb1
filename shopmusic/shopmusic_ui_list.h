// The track list of the Shop music window: one row per candidate with its
// tick, title, length, licence and community rating, in cells with air at
// both ends. A track the last download missed is shown in the failure colours
// with the reason on hover; a licence a shop must not or cannot rely on is
// shown in the warning colour with what it means as the cell's tooltip.
//
// The list only shows; which rows are ticked is the window's. A left press on
// a tick cell goes to the press handler first, which says whether it took it.
// UI thread only.
#pragma once

#include "shopmusic/shopmusic.h"

#include <QTreeWidget>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace fendrel::shopmusic {

class TrackList : public QTreeWidget {
 public:
  enum Column { PICK, TITLE, LEN, LIC, RATING, COLUMNS };

  explicit TrackList(QWidget* parent);

  // Shows `tracks` with the rows in `checked` ticked and those in `failed`
  // marked with their reason. The selected row and the scroll position stay.
  void show_tracks(const std::vector<Track>& tracks, const std::set<int>& checked,
                   const std::map<int, std::string>& failed);
  // The track index of `row`, or none for a row without one.
  std::optional<int> index_of(const QTreeWidgetItem* row) const;
  // The track index of the row whose tick cell is at `viewport_pos`, if any.
  std::optional<int> tick_at(const QPoint& viewport_pos) const;
  // Makes track row `index` the current, selected one (when it exists).
  void select(int index);

  // Called for a left press in the list; true when it handled the press.
  void set_press_handler(std::function<bool(const QPoint&)> handler) {
    press_handler_ = std::move(handler);
  }
  // Called with the current row's track index when Space is pressed in the list.
  void set_tick_key_handler(std::function<void(int)> handler) {
    tick_key_handler_ = std::move(handler);
  }

  // Fourteen rows when there is room; less when the window is small.
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override { return {200, 120}; }

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void keyPressEvent(QKeyEvent* event) override;

 private:
  std::function<bool(const QPoint&)> press_handler_;
  std::function<void(int)> tick_key_handler_;
};

}  // namespace fendrel::shopmusic
