// The main window: header band, notice area, the "What to collect" card, the
// button row, the progress block, the summary area and the details pane,
// stacked top to bottom. It makes every one of its widgets, buttons included,
// and nothing else; what the buttons do is wired by CollectorApp.
//
// A close request is put to the close handler first; when the handler says
// no, the window stays. An accepted close destroys the window.
#pragma once

#include "app/main_window_inputs.h"
#include "app/main_window_panes.h"
#include "ui/progress_block.h"

#include <QWidget>

#include <functional>

class QHBoxLayout;
class QPushButton;
class QVBoxLayout;

namespace fendrel::app {

class MainWindow : public QWidget {
 public:
  MainWindow();
  // Creates the widgets; separate from the constructor so that the button
  // styles can be set up in between, once for the whole program.
  void build();

  // Called on every close request; gives true to let the window close.
  void set_close_handler(std::function<bool()> handler) { close_handler_ = std::move(handler); }

  QWidget* notice_area() const { return notice_area_; }
  QWidget* summary_area() const { return summary_area_; }
  InputsCard* inputs() const { return inputs_; }
  ui::ProgressBlock* progress() const { return progress_; }
  DetailsPane* details() const { return details_; }
  QPushButton* go_button() const { return go_btn_; }
  QPushButton* stop_button() const { return stop_btn_; }
  QPushButton* open_button() const { return open_btn_; }
  QPushButton* settings_button() const { return settings_btn_; }
  QPushButton* shop_music_button() const { return shop_music_btn_; }

  // Removes every child widget of an area (notice or summary) at once.
  static void clear_area(QWidget* area);

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  std::function<bool()> close_handler_;
  QWidget* notice_area_ = nullptr;
  QWidget* summary_area_ = nullptr;
  InputsCard* inputs_ = nullptr;
  ui::ProgressBlock* progress_ = nullptr;
  DetailsPane* details_ = nullptr;
  QPushButton* go_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QPushButton* open_btn_ = nullptr;
  QPushButton* settings_btn_ = nullptr;
  QPushButton* shop_music_btn_ = nullptr;
};

}  // namespace fendrel::app
