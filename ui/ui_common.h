// The window kit: one look for every window of the program. The palette, the
// notice kinds, the fonts, the header band, notice strips, cards, the two
// button styles, centring, the window icon, the image cache and links.
//
// Everything here runs on the UI thread only (workers post, see ui_post.h).
// Nothing here fails for a missing asset or a refused icon: the image is
// absent, the window simply shows no logo or keeps the toolkit's icon. Links
// open http and https addresses only; anything else is refused with a warning
// record in the log. `header`, `notice` and `card` append one full-width block
// to their parent's vertical layout (created when the parent has none).
#pragma once

#include <QFont>
#include <QFrame>
#include <QImage>
#include <QLabel>
#include <QPoint>
#include <QPushButton>
#include <QRect>
#include <QSize>
#include <QString>

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

class QAbstractScrollArea;
class QStyle;
class QWidget;

namespace fendrel::ui {

// Palette
inline constexpr const char* NAVY = "#16305B";
inline constexpr const char* NAVY_DARK = "#0F2140";
inline constexpr const char* GOLD = "#C8A15A";
inline constexpr const char* INK = "#1F2937";
inline constexpr const char* MUTED = "#6B7280";
inline constexpr const char* BG = "#F5F6F8";
inline constexpr const char* CARD = "#FFFFFF";
inline constexpr const char* LINE = "#E3E6EB";
inline constexpr const char* OK_GREEN = "#15803D";
inline constexpr const char* WARN = "#B45309";
inline constexpr const char* BAD = "#B91C1C";

// Colours used inside the kit only.
inline constexpr const char* HEADER_TEXT = "#B9C6DC";
inline constexpr const char* HEADER_SEPARATOR = "#3C5480";
inline constexpr const char* PRIMARY_DISABLED = "#9AA6B8";
inline constexpr const char* GHOST_ACTIVE = "#EEF2F8";

inline constexpr const char* DEFAULT_SUBTITLE =
    "Free images, video, music and fonts for your promotions.";

struct NoticeColors {
  const char* background;
  const char* text;
};
// "info", "ok", "warn", "bad"; any other kind gets the "info" colours.
NoticeColors notice_colors(std::string_view kind);

// UTF-8 text of the engine as a QString.
QString qtext(std::string_view utf8);
// A path for people to read: UTF-8, with the system's own separators.
QString native_path(const std::filesystem::path& path);

// "Segoe UI" where installed, otherwise the system's sans-serif family.
QString font_family();
QFont ui_font(int point_size, bool bold = false);
// "Consolas" where installed, otherwise the system's fixed-width family.
QFont mono_font(int point_size);

// Colours without style sheets: a style sheet on a widget restyles all of its
// children and costs more to lay out than the whole window.
void set_text_color(QWidget* widget, const QString& color);
void set_background(QWidget* widget, const QString& color);
// A label in the kit's font of `size` points and the given colour.
QLabel* label(QWidget* parent, const QString& text, int size, bool bold, const QString& color);
// A block filled with `fill` and framed by a 1-pixel `border`.
QFrame* bordered_box(QWidget* parent, const QString& fill, const QString& border);

// The file `name` inside the "assets" folder of the resource folder. Pure.
QString asset_path(const QString& name);

// The asset `name`, read as the format its suffix names, reduced by keeping
// every `subsample`-th pixel in both directions, or absent. Each (name, factor) pair is read from
// disk at most once per process; absent results are cached too.
std::optional<QImage> load_image(const QString& name, int subsample = 1);
// How many times load_image went to the disk (tests).
int _image_disk_reads();

// Gives `window` the program icon; never fails, never logs.
void apply_icon(QWidget* window);

// Opens an http or https address in the browser; refuses other schemes with a
// warning record. Never fails.
void open_url(const QString& url);

// A clickable label that opens `url` on press of the left button. An empty
// `color` means NAVY, an empty `bg` means CARD. Returned unplaced.
QLabel* link_label(QWidget* parent, const QString& text, const QString& url,
                   const QString& color = {}, const QString& bg = {}, int size = 9,
                   bool underline = true);
// The same link running `action` instead; its text may change (setText) and
// its tool tip is the caller's. Returned unplaced.
QLabel* action_link(QWidget* parent, const QString& text, std::function<void()> action,
                    const QString& color = {}, const QString& bg = {}, int size = 9,
                    bool underline = true);

// The navy band with logo, product name, subtitle, links and version.
QFrame* header(QWidget* parent, const QString& subtitle = {});

// A coloured strip with wrapped text and an optional link at the right. The
// strip's layout is vertical; callers may add rows under the text.
QFrame* notice(QWidget* parent, std::string_view kind, const QString& text,
               const QString& action_text = {}, const QString& action_url = {});

// A white box with a thin border inside a BG margin; returns the box, whose
// layout is vertical and holds the title (when given) as its first row.
QFrame* card(QWidget* parent, const QString& title = {});

enum class ButtonStyle { Primary, Ghost };
// Sets up the Primary and Ghost styles for the whole application (a proxy
// over the current theme; Qt has no "clam" theme). Returns the style. Buttons
// take a style from make_button.
QStyle* style_buttons(QWidget* root);
QPushButton* make_button(const QString& text, ButtonStyle style, QWidget* parent = nullptr);

// A list or text view shows a dotted ring inside its edge while the
// keyboard is on it (after a Tab press, as the buttons and links do).
void show_focus_ring(QAbstractScrollArea* area);

// The window's top-left corner on a screen of the given size: a third of the
// free height from the top, centred across, never negative.
QPoint _center_point(int screen_width, int screen_height, int width, int height);
// Where a window of the designed size goes in a screen's available `area`
// (without the task bar), given the `frame` the window manager adds (title
// bar and borders): the designed size wherever it fits with its frame, else
// the available size less the frame; the frame's corner placed by
// _center_point within the area.
struct Placement {
  QPoint frame_corner;
  QSize size;
};
Placement _fit(const QRect& area, const QSize& designed, const QSize& frame);
// Resizes `window` to width x height, or to what the screen's available area
// holds when that is smaller (its minimum size lowered to match, so that the
// lists and the details pane shrink), and places it by _fit.
void center(QWidget* window, int width, int height);

}  // namespace fendrel::ui
