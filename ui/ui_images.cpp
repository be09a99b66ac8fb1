// The window kit's pictures: the assets, read once and kept, and the window icon.
#include "ui/ui_common.h"

#include "base/log.h"
#include "config/config_manager.h"

#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QImageReader>
#include <QPixmap>

#include <map>
#include <utility>

namespace fendrel::ui {

namespace {

const log::Logger LOG{"ui_common"};

QImage subsampled(const QImage& source, int factor) {
  const int w = (source.width() + factor - 1) / factor;
  const int h = (source.height() + factor - 1) / factor;
  QImage out(w, h, QImage::Format_ARGB32);
  if (source.format() == QImage::Format_Indexed8) {
    // A palette image is picked from directly: converting every pixel first
    // costs more than the picking. The 256 possible indices are converted
    // once instead, so each colour is exactly what a conversion would give.
    QImage indices(256, 1, QImage::Format_Indexed8);
    indices.setColorTable(source.colorTable());
    for (int i = 0; i < 256; ++i) indices.scanLine(0)[i] = static_cast<uchar>(i);
    const QImage colors = indices.convertToFormat(QImage::Format_ARGB32);
    const auto* color = reinterpret_cast<const QRgb*>(colors.constScanLine(0));
    for (int y = 0; y < h; ++y) {
      const uchar* in = source.constScanLine(y * factor);
      auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
      for (int x = 0; x < w; ++x) row[x] = color[in[x * factor]];
    }
    return out;
  }
  const QImage src = source.convertToFormat(QImage::Format_ARGB32);
  for (int y = 0; y < h; ++y) {
    const auto* in = reinterpret_cast<const QRgb*>(src.constScanLine(y * factor));
    auto* row = reinterpret_cast<QRgb*>(out.scanLine(y));
    for (int x = 0; x < w; ++x) row[x] = in[x * factor];
  }
  return out;
}

int g_disk_reads = 0;

}  // namespace

QString asset_path(const QString& name) {
  const auto path = config::RESOURCE_DIR() / "assets" / name.toStdU16String();
  return QString::fromStdU16String(path.generic_u16string());
}

std::optional<QImage> load_image(const QString& name, int subsample) {
  // Leaked on purpose: images stay valid for every window until the process
  // ends, and no static destructor can run after the toolkit is gone.
  static auto* cache = new std::map<std::pair<QString, int>, std::optional<QImage>>();
  const auto key = std::make_pair(name, subsample);
  if (auto it = cache->find(key); it != cache->end()) return it->second;

  std::optional<QImage> result;
  const QString path = asset_path(name);
  if (QFile::exists(path)) {
    ++g_disk_reads;
    // Read by the format its suffix names: asked to guess, the reader loads
    // every image plugin to ask each whether it knows the file, and that
    // costs more than decoding the logos themselves.
    QImageReader reader(path, QFileInfo(path).suffix().toLower().toLatin1());
    reader.setAutoDetectImageFormat(false);
    QImage image = reader.read();
    if (image.isNull()) {
      LOG.debug("Could not load the image {}: {}", path.toStdString(),
                reader.errorString().toStdString());
    } else {
      result = subsample > 1 ? subsampled(image, subsample) : image;
    }
  }
  cache->emplace(key, result);
  return result;
}

int _image_disk_reads() {
  return g_disk_reads;
}

void apply_icon(QWidget* window) {
  if (!window) return;
#ifdef _WIN32
  const QString ico = asset_path(QStringLiteral("icon.ico"));
  if (QFile::exists(ico)) {
    const QIcon icon(ico);
    if (!icon.isNull() && !icon.availableSizes().isEmpty()) {
      window->setWindowIcon(icon);
      return;
    }
  }
#endif
  if (auto image = load_image(QStringLiteral("logo.png"), 8))
    window->setWindowIcon(QIcon(QPixmap::fromImage(*image)));
}

}  // namespace fendrel::ui
