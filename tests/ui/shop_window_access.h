// The way into the Shop music window and its report dialog for the window
// tests, the screenshots and the benches: their inner steps and widgets,
// which are not part of what the windows offer.
#pragma once

#include "shopmusic/shopmusic_ui.h"
#include "shopmusic/shopmusic_ui_card.h"
#include "shopmusic/shopmusic_ui_list.h"
#include "shopmusic/shopmusic_ui_report.h"
#include "ui/elided_line.h"
#include "ui/progress_block.h"

#include <QComboBox>
#include <QLabel>
#include <QPushButton>

namespace fendrel::shopmusic {

struct ShopMusicWindowAccess {
  ShopMusicWindow* w;

  QWidget* notice_area() const { return w->notice_area_; }
  QComboBox* preset_box() const { return w->card_->presets(); }
  QLabel* preset_note() const { return w->card_->note(); }
  QPushButton* find_button() const { return w->card_->find_button(); }
  QPushButton* stop_button() const { return w->card_->stop_button(); }
  QLabel* count_heading() const { return w->count_label_; }
  TrackList* list() const { return w->list_; }
  QPushButton* download_button() const { return w->download_btn_; }
  ui::FlatBar* bar() const { return w->progress_->bar(); }
  QLabel* status_line() const { return w->progress_->status_line(); }
  QLabel* what_failed_link() const { return w->what_failed_; }
  // The failures of the last download, by list row.
  const std::map<int, std::string>& failed_rows() const { return w->failed_rows_; }

  void _on_preset(int index) const { w->_on_preset(index); }
  void _check_all(bool ticked) const { w->_check_all(ticked); }
  bool _on_click(const QPoint& viewport_pos) const { return w->_on_click(viewport_pos); }
  void _find_done(std::vector<Track> tracks, const std::vector<std::string>& messages) const {
    w->_find_done(std::move(tracks), messages);
  }
};

struct ReportWindowAccess {
  ReportWindow* dialog;

  QLabel* title_label() const { return dialog->title_; }
  QPlainTextEdit* detail() const { return dialog->detail_; }
  QPushButton* send_button() const { return dialog->send_btn_; }
  void _send() const { dialog->_send(); }
};

inline ShopMusicWindowAccess in(ShopMusicWindow* w) {
  return {w};
}
inline ReportWindowAccess in(ReportWindow* dialog) {
  return {dialog};
}

}  // namespace fendrel::shopmusic
