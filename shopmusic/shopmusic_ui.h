// The Shop music window.
//
// ShopMusicWindow: choose a preset, find candidate tracks, untick what is not
// wanted, download the rest; rate the selected track, report a problem with
// it, open its page. It holds no shop-music logic of its own: presets, scores,
// votes and reports come from the rating service client, the candidates from
// the catalogue search, the files from the download. It reaches the
// application only through its host (ui/host.h): the settings, the details
// pane, the file manager and the gate that quitting closes on workers. The
// preset card, the track list and the rating row are widgets of their own
// (shopmusic_ui_card.h, shopmusic_ui_list.h, shopmusic_ui_rating.h), the
// texts it shows are worked out in shopmusic_ui_texts.h, and the
// problem-report dialog is in shopmusic_ui_report.h.
//
// Threads: the window and its fields belong to the UI thread. The preset
// loader, the one find or download worker (guarded by `busy`), any number of
// vote workers and the report dialog's workers are detached threads that get
// their inputs when they start, keep alive what they use by themselves and
// reach the window only through `_safe_after` (a post that is dropped once
// the window has gone). Closing the window never waits for a worker; it sets
// the stop flag, so a download removes its partial file and ends. The find
// and download workers also hold a ticket of the host's worker gate,
// so that quitting the program stops them and waits a little for them.
//
// What went wrong stays in sight: failed downloads are marked in the list and
// listed by the "What failed?" link beside the status line, a catalogue that
// did not answer is said so in the status line, and tracks whose licence does
// not allow a shop, or that have none, are marked and counted.
#pragma once

#include "shopmusic/shopmusic.h"
#include "shopmusic/shopmusic_ui_texts.h"
#include "ui/burst.h"

#include <QString>
#include <QWidget>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace fendrel::ui {
class Host;
class ProgressBlock;
}  // namespace fendrel::ui

namespace fendrel::shopmusic {

// Where the window finds its services; tests point them at loopback.
struct ServiceAddresses {
  Endpoints catalogues;
  std::string rating_service;  // empty: the rating service client's own base
};

class PresetCard;
class RatingRow;
class ReportWindow;
class TrackList;

class ShopMusicWindow : public QWidget {
 public:
  // A child window of the host's window; not modal.
  explicit ShopMusicWindow(ui::Host& host, ServiceAddresses addresses = {});
  ~ShopMusicWindow() override;

  // What the buttons do.
  void on_find();
  void on_stop();
  void on_vote(int vote);
  void on_report();
  void on_download();
  void on_open_folder();
  // Opens the Shop player on the folder's playlist (when this build has the player).
  void on_play_in_shop();

  const std::vector<Preset>& presets() const { return presets_; }
  const std::vector<Track>& tracks() const { return tracks_; }
  const std::set<int>& checked() const { return checked_; }
  bool busy() const { return busy_; }
  std::optional<Preset> selected_preset() const;
  std::optional<Track> selected_track() const;
  const std::optional<std::filesystem::path>& last_folder() const { return last_folder_; }
  // The whole status text; the line may show a long folder shortened.
  QString status() const;

 protected:
  void closeEvent(QCloseEvent* event) override;

 private:
  // The report dialog sends through this window and tells its status line.
  friend class ReportWindow;
  // The window tests, the screenshots and the benches reach the steps and
  // widgets below through it (tests/ui/shop_window_access.h).
  friend struct ShopMusicWindowAccess;

  struct DownloadProgress {
    int percent = 0;
    QString status;
  };

  // Runs `task` on the UI thread while this window exists; from any thread.
  using SafeAfter = std::function<bool(std::function<void()>)>;
  SafeAfter _safe_after() const;
  // The rating service this window talks to (its own address, or the client's default).
  std::string _service_base() const;
  // `trouble` shows the text in the colour of failures.
  void set_status(const QString& text, bool trouble = false);

  void _build();
  void _build_list_heading(QVBoxLayout* stack);
  void _build_footer(QVBoxLayout* stack);
  void _build_progress(QVBoxLayout* stack);
  void _connect();

  void _start_preset_loader();
  // The preset answer, as the loader hands it over (UI thread).
  void _take_presets(const Json& presets, const Json& license_allow, const Json& industry,
                     bool offline);
  void _on_preset(int index);
  // The folder Open folder and Play in the shop act on: the last download's,
  // else the selected preset's.
  std::filesystem::path _folder() const;
  void _update_play_button();
  void _set_working(bool working);
  // What a find hands over: the tracks, ticked and listed, its messages for
  // the details pane, and what went wrong with the catalogue (UI thread).
  void _find_done(std::vector<Track> tracks, const std::vector<std::string>& messages,
                  const SearchTrouble& trouble = {}, std::string_view source = {});
  void _show_licence_caution();
  void _refresh_list();
  // Gives true when the press ticked or unticked a row (and did nothing else).
  bool _on_click(const QPoint& viewport_pos);
  // Ticks or unticks track `i`; false when there is no such track.
  bool _toggle(int i);
  void _check_all(bool ticked);
  void _on_open_page();
  void _download_done(const DownloadResult& result, const std::filesystem::path& folder,
                      const std::vector<int>& rows, const std::vector<Track>& picked);
  // The "What failed?" box for the last download.
  void _show_failures();

  ui::Host& host_;
  const ServiceAddresses addresses_;
  std::vector<Preset> presets_;
  std::vector<std::string> license_allow_;
  std::vector<Track> tracks_;
  std::set<int> checked_;
  bool busy_ = false;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::optional<std::filesystem::path> last_folder_;
  std::vector<std::pair<std::string, std::string>> failures_;  // the last download's
  std::map<int, std::string> failed_rows_;                     // the same, by list row
  // Bursts of status texts from the find and progress from the download.
  std::shared_ptr<ui::Latest<QString>> find_status_;
  std::shared_ptr<ui::Latest<DownloadProgress>> download_progress_;

  QWidget* notice_area_ = nullptr;
  PresetCard* card_ = nullptr;
  QLabel* count_label_ = nullptr;
  QPushButton* all_btn_ = nullptr;
  QPushButton* none_btn_ = nullptr;
  TrackList* list_ = nullptr;
  RatingRow* rating_ = nullptr;
  QPushButton* download_btn_ = nullptr;
  QPushButton* open_btn_ = nullptr;
  QPushButton* play_btn_ = nullptr;  // "Play in the shop...": once the folder has a playlist
  QPushButton* close_btn_ = nullptr;
  ui::ProgressBlock* progress_ = nullptr;
  QLabel* what_failed_ = nullptr;
};

}  // namespace fendrel::shopmusic
