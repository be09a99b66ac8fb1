// The Settings window: the five access keys, the folder for collected files,
// the two update options, "Check now", "Open log", and (on Linux) the link
// that adds the program to the applications menu or removes it again.
//
// A child of the main window that stays in front of it but is not modal; each
// call opens a new one, which deletes itself when closed. Keys are shown
// masked only. Save trims what was typed, hands the map to the application
// (which sanitises, stores and writes it) and closes; when the file can't be
// written the window stays open with its entries and says why.
#pragma once

#include <QWidget>

#include "config/config_manager.h"

#include <map>
#include <string>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

namespace fendrel::app {

class CollectorApp;

class SettingsWindow : public QWidget {
 public:
  explicit SettingsWindow(CollectorApp& app);

  void _browse();
  void _save();

  // For tests: the entries and buttons by settings key or label.
  QLineEdit* key_entry(const std::string& settings_key) const { return vars_.at(settings_key); }
  QLineEdit* assets_entry() const { return assets_var_; }
  QCheckBox* update_box() const { return flags_.at(config::key::UPDATE_ENABLED); }
  QCheckBox* auto_install_box() const { return flags_.at(config::key::UPDATE_AUTO_INSTALL); }
  QPushButton* check_now_button() const { return check_now_; }
  QLabel* menu_link() const { return menu_link_; }  // absent where there is no such menu

  // The menu link: adds the entry when it is absent, removes it when present.
  void _toggle_menu_entry();

 private:
  // The cards and the button row, top to bottom.
  void _build_keys(const config::Settings& cfg);
  void _build_folder(const config::Settings& cfg);
  void _build_updates(const config::Settings& cfg);
  void _build_buttons(QVBoxLayout* stack);

  QWidget* body_ = nullptr;  // the cards, in a scroll area
  void _show_menu_state();

  CollectorApp& app_;
  std::map<std::string, QLineEdit*> vars_;                // access keys, by settings key
  std::map<std::string, QCheckBox*, std::less<>> flags_;  // true/false settings, by key
  QLineEdit* assets_var_ = nullptr;
  QPushButton* check_now_ = nullptr;
  QLabel* menu_link_ = nullptr;
};

}  // namespace fendrel::app
