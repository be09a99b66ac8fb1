// The Shop music window and its problem-report dialog.
//
// ShopMusicWindow: choose a preset, find candidate tracks, untick what is not
// wanted, download the rest; rate the selected track, report a problem with
// it, open its page. It holds no shop-music logic of its own: presets, scores,
// votes and reports come from the rating service client, the candidates from
// the catalogue search, the files from the download.
//
// Threads: the window and its fields belong to the UI thread. The preset
// loader, the one find or download worker (guarded by `busy`), any number of
// vote workers and the report dialog's workers are detached threads that get
// their inputs when they start, keep alive what they use by themselves and
// reach the window only through `_safe_after` (a post that is dropped once
// the window has gone). Closing the window never waits for a worker; it sets
// the stop flag, so a download removes its partial file and ends. The find
// and download workers also hold a ticket of the application's worker gate,
// so that quitting the program stops them and waits a little for them.
//
// What went wrong stays in sight: failed downloads are marked in the list and
// listed by the "What failed?" link beside the status line, a catalogue that
// did not answer is said so in the status line, and tracks whose licence does
// not allow a shop, or that have none, are marked and counted.
#pragma once

#include "shopmusic/shopmusic.h"
#include "ui/burst.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <array>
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

class QButtonGroup;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QTreeWidget;

namespace fendrel::app {
class CollectorApp;
}
namespace fendrel::ui {
class ElidedLine;
class FlatBar;
}  // namespace fendrel::ui

namespace fendrel::shopmusic {

// Where the window finds its services; tests point them at loopback.
struct ServiceAddresses {
  Endpoints catalogues;
  std::string rating_service;  // empty: the rating service client's own base
};

// The folder a download for `preset` goes to: its name cleaned for a folder
// ("music" when nothing is left) inside "shop_music" of `assets_root`.
std::filesystem::path _dest_folder(const Preset& preset, const std::filesystem::path& assets_root);

// "V", the title (or key), the length, the licence code in capitals, the rating.
std::array<QString, 5> _row_texts(const Track& track, bool ticked);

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

class ShopMusicWindow : public QWidget {
 public:
  // A child window of the application's main window; not modal.
  explicit ShopMusicWindow(app::CollectorApp& app, ServiceAddresses addresses = {});
  ~ShopMusicWindow() override;

  // Runs `task` on the UI thread while this window exists; from any thread.
  using SafeAfter = std::function<bool(std::function<void()>)>;
  SafeAfter _safe_after() const;

  void on_find();
  void on_stop();
  void _check_all(bool ticked);
  void on_vote(int vote);
  void on_report();
  void on_download();
  void on_open_folder();
  // Gives true when the press ticked or unticked a row (and did nothing else).
  bool _on_click(const QPoint& viewport_pos);
  void _on_open_page();
  void _on_preset(int index);
  void _refresh_list();

  // What a find hands over: the tracks, ticked and listed, its messages for
  // the details pane, and what went wrong with the catalogue (UI thread).
  void _find_done(std::vector<Track> tracks, const std::vector<std::string>& messages,
                  const SearchTrouble& trouble = {}, std::string_view source = {});
  // The "What failed?" box for the last download.
  void _show_failures();
  // The preset answer, as the loader hands it over (UI thread).
  void _take_presets(const Json& presets, const Json& license_allow, const Json& industry,
                     bool offline);

  const std::vector<Preset>& presets() const { return presets_; }
  const std::vector<Track>& tracks() const { return tracks_; }
  const std::set<int>& checked() const { return checked_; }
  bool busy() const { return busy_; }
  std::optional<Preset> selected_preset() const;
  std::optional<Track> selected_track() const;
  const std::optional<std::filesystem::path>& last_folder() const { return last_folder_; }
  // The whole status text; the line may show a long folder shortened.
  QString status() const;
  // `trouble` shows the text in the colour of failures.
  void set_status(const QString& text, bool trouble = false);
  app::CollectorApp& app() const { return app_; }
  const ServiceAddresses& addresses() const { return addresses_; }
  // The rating service this window talks to (its own address, or the client's default).
  std::string _service_base() const;

  QWidget* notice_area() const { return notice_area_; }
  QComboBox* preset_box() const { return combo_; }
  QLabel* preset_note() const { return note_; }
  QLabel* count_heading() const { return count_label_; }
  QTreeWidget* list() const { return list_; }
  ui::FlatBar* bar() const { return bar_; }
  QPushButton* find_button() const { return find_btn_; }
  QPushButton* stop_button() const { return stop_btn_; }
  QPushButton* download_button() const { return download_btn_; }
  QLabel* status_line() const;
  QLabel* what_failed_link() const { return what_failed_; }
  // The failures of the last download, by list row.
  const std::map<int, std::string>& failed_rows() const { return failed_rows_; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct DownloadProgress {
    int percent = 0;
    QString status;
  };

  void _build();
  void _start_preset_loader();
  void _set_working(bool working);
  void _download_done(const DownloadResult& result, const std::filesystem::path& folder,
                      const std::vector<int>& rows, const std::vector<Track>& picked);
  void _show_licence_caution();

  app::CollectorApp& app_;
  const ServiceAddresses addresses_;
  std::vector<Preset> presets_;
  std::vector<std::string> license_allow_;
  std::vector<Track> tracks_;
  std::set<int> checked_;
  bool busy_ = false;
  std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::optional<std::filesystem::path> last_folder_;
  std::vector<std::pair<std::string, std::string>> failures_;  // the last download's
  std::map<int, std::string> failed_rows_;
  // Bursts of status texts from the find and progress from the download.
  std::shared_ptr<ui::Latest<QString>> find_status_;
  std::shared_ptr<ui::Latest<DownloadProgress>> download_progress_;

  QWidget* notice_area_ = nullptr;
  QComboBox* combo_ = nullptr;
  QLabel* note_ = nullptr;
  QPushButton* find_btn_ = nullptr;
  QPushButton* stop_btn_ = nullptr;
  QLabel* count_label_ = nullptr;
  QTreeWidget* list_ = nullptr;
  QPushButton* download_btn_ = nullptr;
  ui::FlatBar* bar_ = nullptr;
  ui::ElidedLine* status_ = nullptr;
  QLabel* what_failed_ = nullptr;
};

// The reasons a user can give, in display order: the code the service
// receives and the label the user sees.
struct ReportReason {
  std::string_view code;
  std::string_view label;
};
inline constexpr std::array<ReportReason, 5> REPORT_REASONS{{
    {"broken", "The file does not play"},
    {"wrong_content", "Not what the title says"},
    {"bad_quality", "Poor sound quality"},
    {"license", "The licence looks wrong"},
    {"other", "Something else"},
}};

// The longest note sent with a report, in characters.
inline constexpr std::size_t REPORT_NOTE_CHARS = 500;

class ReportWindow : public QDialog {
 public:
  // Modal from the moment it is shown; closes with `parent`.
  ReportWindow(ShopMusicWindow* parent, Track track);

  void _send();
  // The chosen reason's code and the note as it would be sent.
  std::string reason() const;
  std::string note() const;
  void set_reason(std::string_view code);

  const Track& track() const { return track_; }
  QLabel* title_label() const { return title_; }
  QPlainTextEdit* detail() const { return detail_; }
  QPushButton* send_button() const { return send_btn_; }

 private:
  void _done(bool ok, const QString& message);

  QPointer<ShopMusicWindow> parent_;
  const Track track_;
  QLabel* title_ = nullptr;
  QButtonGroup* reasons_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPushButton* send_btn_ = nullptr;
};

}  // namespace fendrel::shopmusic
