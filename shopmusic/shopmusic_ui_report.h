// The problem-report dialog of the Shop music window: the reason for the
// selected track and an optional note, sent to the rating service.
//
// Threads: the dialog belongs to the UI thread. Sending runs on a detached
// thread that hands its answer to the Shop music window, which outlives a
// closed dialog; an answer that arrives after that window has gone is dropped.
#pragma once

#include "shopmusic/shopmusic.h"
#include "shopmusic/wire.h"

#include <QDialog>
#include <QPointer>
#include <QString>

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

class QButtonGroup;
class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace fendrel::shopmusic {

class ShopMusicWindow;

// The reasons a user can give, in display order: the code the service
// receives and the label the user sees.
struct ReportReason {
  std::string_view code;
  std::string_view label;
};
inline constexpr std::array<ReportReason, wire::REASONS.size()> REPORT_REASONS{{
    {wire::REASONS[0], "The file does not play"},
    {wire::REASONS[1], "Not what the title says"},
    {wire::REASONS[2], "Poor sound quality"},
    {wire::REASONS[3], "The licence looks wrong"},
    {wire::REASONS[4], "Something else"},
}};

// The longest note sent with a report, in characters.
inline constexpr std::size_t REPORT_NOTE_CHARS = 500;

class ReportWindow : public QDialog {
 public:
  // Modal from the moment it is shown; closes with `parent`.
  ReportWindow(ShopMusicWindow* parent, Track track);

  // The chosen reason's code and the note as it would be sent.
  std::string reason() const;
  std::string note() const;
  void set_reason(std::string_view code);
  const Track& track() const { return track_; }

 private:
  // The window tests reach the steps and widgets below through it.
  friend struct ReportWindowAccess;

  void _send();
  void _done(bool ok, const QString& message);

  QPointer<ShopMusicWindow> parent_;
  const Track track_;
  QLabel* title_ = nullptr;
  QButtonGroup* reasons_ = nullptr;
  QPlainTextEdit* detail_ = nullptr;
  QPushButton* send_btn_ = nullptr;
};

}  // namespace fendrel::shopmusic
