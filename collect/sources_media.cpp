// Photos, videos, icons and frames: Pexels, Pixabay and Unsplash. A kind asks
// its sources in order, each further source only for what is still missing.
#include "collect/collector.h"

#include "base/json_read.h"
#include "base/text.h"
#include "collect/detail.h"

#include <fmt/format.h>

#include <algorithm>

namespace fendrel::collect {

namespace fs = std::filesystem;
using detail::enc;
using detail::key_for;
using detail::make_url;
using detail::safe_id;
using json_read::member;
using json_read::string_at;

namespace {

// Gives `a` unless it is empty, else `b`; used to choose between two addresses or to put a file's
// address where a page address is missing.
std::string first_of(std::string a, std::string b) {
  return a.empty() ? b : a;
}

// Query values are passed to make_url as text; plain digits need no enc().
std::string number(long long n) {
  return std::to_string(n);
}

// A file's width as Pexels gives it: digits in a text count, a fraction is cut.
constexpr json_read::Whole WIDTH{.clamp = true, .text = true};

// The Pexels video file to fetch: the first one 1080 to 1920 wide, else the
// last one 640 to 1920 wide; empty when there is none.
std::string pexels_video_link(const Json& video) {
  // Widths 640, 960, 1280, 1920 give the 1280 file, as the loop stops at the first one of 1080 or
  // more. Widths 960, 640 give 640: below 1080 the later file replaces the earlier, whatever their
  // sizes. A lone 2560 gives nothing.
  const Json* files = member(video, "video_files");
  if (files == nullptr || !files->is_array()) return {};
  std::string chosen;
  for (const Json& file : *files) {
    if (!file.is_object()) continue;
    std::string link = string_at(file, "link");
    if (link.empty()) continue;
    // A missing or unreadable width becomes 0 and so falls to the lower bound on the next line.
    const long long width = json_read::whole(member(file, "width"), WIDTH).value_or(0);
    if (width < 640 || width > 1920) continue;
    chosen = std::move(link);
    if (width >= 1080) break;
  }
  return chosen;
}

// The Pixabay rendition to fetch: the first of medium, small and large that is
// there at all; its url, or empty (the later ones are not tried).
std::string pixabay_video_url(const Json& hit) {
  const Json* videos = member(hit, "videos");
  if (videos == nullptr) return {};
  // The order of the list is the order of preference. Json's empty() is true for null, {} and [],
  // so a "medium" of {} passes the choice on to "small".
  for (const char* size : {"medium", "small", "large"}) {
    const Json* rendition = member(*videos, size);
    if (rendition != nullptr && !rendition->empty()) return string_at(*rendition, "url");
  }
  return {};
}

}  // namespace

// --- Kinds ----------------------------------------------------------------------

void Collector::_photos(net::Session& session, const fs::path& topic, const std::string& q,
                        long long n, Manifest& manifest) {
  // All three keys are read first, so the hint in the log appears only when none is set; one key
  // is enough to go on. The early return adds nothing to the result.
  const std::string pexels = key("pexels");
  const std::string pixabay = key("pixabay");
  const std::string unsplash = key("unsplash");
  if (pexels.empty() && pixabay.empty() && unsplash.empty()) {
    log("Photos: add a Pexels, Pixabay or Unsplash key in Settings.");
    return;
  }
  long long got = 0;
  // Each source is asked for the remainder only: with n = 10 and 6 from Pexels, Pixabay is asked
  // for 4, and Unsplash is left out if those 4 arrive.
  if (!pexels.empty() && got < n)
    got += _pexels_photos(session, topic, q, n - got, manifest, pexels);
  if (!pixabay.empty() && got < n) {
    // Photos of all three sources share the "backgrounds" folder; the source's name at the start
    // of each file name keeps equal ids apart.
    got += _pixabay_images(session, topic, q, n - got, manifest, pixabay, "photo", "backgrounds");
  }
  if (!unsplash.empty() && got < n) {
    got += _unsplash_photos(session, topic, q, n - got, manifest, unsplash);
  }
  log(fmt::format("Photos {}/{}", got, n));
  result.add("photos", got, n);
}

void Collector::_videos(net::Session& session, const fs::path& topic, const std::string& q,
                        long long n, Manifest& manifest) {
  // Works as _photos does, with two sources: Pixabay gets only what Pexels left open. The clips
  // also go to "backgrounds", not to a folder of their own.
  const std::string pexels = key("pexels");
  const std::string pixabay = key("pixabay");
  if (pexels.empty() && pixabay.empty()) {
    log("Videos: add a Pexels or Pixabay key in Settings.");
    return;
  }
  long long got = 0;
  if (!pexels.empty() && got < n)
    got += _pexels_videos(session, topic, q, n - got, manifest, pexels);
  if (!pixabay.empty() && got < n) {
    got += _pixabay_videos(session, topic, q, n - got, manifest, pixabay);
  }
  log(fmt::format("Videos {}/{}", got, n));
  result.add("videos", got, n);
}

void Collector::_icons(net::Session& session, const fs::path& topic, const std::string& q,
                       long long n, Manifest& manifest) {
  const std::string pixabay = key("pixabay");
  if (pixabay.empty()) {
    log("Icons: add a Pixabay key in Settings.");
    return;
  }
  // The added word steers the search toward icons, since the image types asked for below cover
  // drawings of every sort.
  const std::string words = fmt::format("{} icon", q);
  // Vectors come first, and illustrations fill only what is still missing. Both rounds use the
  // same words, key and folder, and a stop between them saves the second search.
  long long got = _pixabay_images(session, topic, words, n, manifest, pixabay, "vector", "icons");
  if (got < n && !stop()) {
    got +=
        _pixabay_images(session, topic, words, n - got, manifest, pixabay, "illustration", "icons");
  }
  log(fmt::format("Icons {}/{}", got, n));
  result.add("icons", got, n);
}

void Collector::_templates(net::Session& session, const fs::path& topic, const std::string& q,
                           long long n, Manifest& manifest) {
  const std::string pixabay = key("pixabay");
  // Unlike the other kinds here, a missing key ends this one without a log line; nothing is added
  // to the result either.
  if (pixabay.empty()) return;
  // Drawings are asked for rather than photos, which also makes the saved files .png in
  // _pixabay_images.
  const long long got = _pixabay_images(session, topic, fmt::format("{} frame overlay", q), n,
                                        manifest, pixabay, "illustration", "templates");
  log(fmt::format("Frames {}/{}", got, n));
  result.add("templates", got, n);
}

// --- Sources ----------------------------------------------------------------------

long long Collector::_pexels_photos(net::Session& session, const fs::path& topic,
                                    const std::string& q, long long n, Manifest& manifest,
                                    const std::string& key) {
  // The key is the whole header value, with no scheme word before it; compare "Client-ID " in
  // _unsplash_photos.
  const net::Headers auth{{"Authorization", key}};
  // One page of at most 30 is fetched. With n = 50 the return value can't pass 30, and _photos
  // hands the other 20 or more to the next source.
  const std::string url = make_url(options_.endpoints.pexels, "/v1/search",
                                   {{"query", enc(q)}, {"per_page", number(std::min(n, 30LL))}});
  const Json photos = _search(session, url, "Pexels photos", auth, "photos");
  long long got = 0;
  for (const Json& photo : photos) {
    if (got >= n || stop()) break;
    // large2x is preferred to the original, which is used only when large2x is missing.
    const std::string address =
        first_of(string_at(photo, "src", "large2x"), string_at(photo, "src", "original"));
    const std::string id = safe_id(photo);
    // The address is needed for the download and the id for the file name; an entry lacking either
    // is passed over without counting toward n.
    if (address.empty() || id.empty()) continue;
    // The result of _take alone decides the count, so a failed download lets the next photo fill
    // the place.
    if (_take(session, address, topic / "backgrounds" / ("pexels_" + id + ".jpg"), topic, manifest,
              "pexels", first_of(string_at(photo, "url"), address),
              string_at(photo, "photographer"), "Pexels License",
              key_for(address, auth, options_.endpoints.pexels_domain), MAX_BYTES_IMAGE)) {
      ++got;
    }
  }
  return got;
}

long long Collector::_pixabay_images(net::Session& session, const fs::path& topic,
                                     const std::string& q, long long n, Manifest& manifest,
                                     const std::string& key, const std::string& image_type,
                                     std::string_view folder) {
  // The key is part of the query, so the search and the downloads get empty headers. per_page
  // stays between 3 and 40: with n = 1 three hits are asked for, and the loop still stops after
  // one.
  const std::string url = make_url(options_.endpoints.pixabay, "/api/",
                                   {{"key", enc(key)},
                                    {"q", enc(q)},
                                    {"image_type", enc(image_type)},
                                    {"per_page", number(std::clamp(n, 3LL, 40LL))},
                                    {"safesearch", "true"}});
  const Json hits = _search(session, url, fmt::format("Pixabay ({})", image_type), {}, "hits");
  // The file ending follows from the image type asked for, not from the address or the content:
  // .png for vectors and illustrations, .jpg for the rest.
  const bool drawn = image_type == "vector" || image_type == "illustration";
  long long got = 0;
  for (const Json& hit : hits) {
    if (got >= n || stop()) break;
    // The large image is preferred, with the web-sized one as fallback.
    const std::string address =
        first_of(string_at(hit, "largeImageURL"), string_at(hit, "webformatURL"));
    const std::string id = safe_id(hit);
    if (address.empty() || id.empty()) continue;
    // `folder` is chosen by the caller, which lets photos, icons and frames share this method.
    const fs::path dest =
        topic / text::utf8_path(folder) / ("pixabay_" + id + (drawn ? ".png" : ".jpg"));
    if (_take(session, address, dest, topic, manifest, "pixabay",
              first_of(string_at(hit, "pageURL"), address), string_at(hit, "user"),
              "Pixabay Content License", {}, MAX_BYTES_IMAGE)) {
      ++got;
    }
  }
  return got;
}

long long Collector::_unsplash_photos(net::Session& session, const fs::path& topic,
                                      const std::string& q, long long n, Manifest& manifest,
                                      const std::string& key) {
  // The "Client-ID " prefix belongs to the header value; `auth` is used for the search, the
  // download notice and the image itself.
  const net::Headers auth{{"Authorization", "Client-ID " + key}};
  const std::string url = make_url(options_.endpoints.unsplash, "/search/photos",
                                   {{"query", enc(q)}, {"per_page", number(std::min(n, 30LL))}});
  const Json photos = _search(session, url, "Unsplash", auth, "results");
  long long got = 0;
  for (const Json& photo : photos) {
    if (got >= n || stop()) break;
    // Only the "regular" size is considered, so a photo without it is skipped before any notice is
    // sent.
    const std::string address = string_at(photo, "urls", "regular");
    const std::string id = safe_id(photo);
    if (address.empty() || id.empty()) continue;
    // Unsplash asks to be told of every download; its answer does not matter.
    const std::string location = string_at(photo, "links", "download_location");
    // The notice goes out before _take, so it is sent even if the image then fails to arrive. A
    // photo without this address is still taken. The wait is set apart in options_.waits.
    if (!location.empty()) {
      (void)session.get(location, key_for(location, auth, options_.endpoints.unsplash_domain),
                        options_.waits.download_location);
    }
    if (_take(session, address, topic / "backgrounds" / ("unsplash_" + id + ".jpg"), topic,
              manifest, "unsplash", first_of(string_at(photo, "links", "html"), address),
              string_at(photo, "user", "name"), "Unsplash License",
              key_for(address, auth, options_.endpoints.unsplash_domain), MAX_BYTES_IMAGE)) {
      ++got;
    }
  }
  return got;
}

long long Collector::_pexels_videos(net::Session& session, const fs::path& topic,
                                    const std::string& q, long long n, Manifest& manifest,
                                    const std::string& key) {
  const net::Headers auth{{"Authorization", key}};
  // At most 15 videos are asked for, half the limit for photos, again in a single request.
  const std::string url = make_url(options_.endpoints.pexels, "/videos/search",
                                   {{"query", enc(q)}, {"per_page", number(std::min(n, 15LL))}});
  const Json videos = _search(session, url, "Pexels videos", auth, "videos");
  long long got = 0;
  for (const Json& video : videos) {
    if (got >= n || stop()) break;
    // Empty when no file is 640 to 1920 wide; such a video is skipped below and the next one
    // tried.
    const std::string link = pexels_video_link(video);
    const std::string id = safe_id(video);
    if (link.empty() || id.empty()) continue;
    // "pexels_video_" differs from the "pexels_" of the photos because both kinds are saved in
    // "backgrounds". The author is read from user.name here, where photos have "photographer".
    if (_take(session, link, topic / "backgrounds" / ("pexels_video_" + id + ".mp4"), topic,
              manifest, "pexels", first_of(string_at(video, "url"), link),
              string_at(video, "user", "name"), "Pexels License",
              key_for(link, auth, options_.endpoints.pexels_domain), MAX_BYTES_VIDEO)) {
      ++got;
    }
  }
  return got;
}

long long Collector::_pixabay_videos(net::Session& session, const fs::path& topic,
                                     const std::string& q, long long n, Manifest& manifest,
                                     const std::string& key) {
  // As for images, the key is in the query and at least 3 hits are asked for, here with an upper
  // limit of 20; the loop keeps to n.
  const std::string url =
      make_url(options_.endpoints.pixabay, "/api/videos/",
               {{"key", enc(key)}, {"q", enc(q)}, {"per_page", number(std::clamp(n, 3LL, 20LL))}});
  const Json hits = _search(session, url, "Pixabay videos", {}, "hits");
  long long got = 0;
  for (const Json& hit : hits) {
    if (got >= n || stop()) break;
    // Only one rendition per hit is looked at, so a hit whose chosen rendition has no url is
    // skipped even if a later one has it.
    const std::string address = pixabay_video_url(hit);
    const std::string id = safe_id(hit);
    if (address.empty() || id.empty()) continue;
    if (_take(session, address, topic / "backgrounds" / ("pixabay_video_" + id + ".mp4"), topic,
              manifest, "pixabay", first_of(string_at(hit, "pageURL"), address),
              string_at(hit, "user"), "Pixabay Content License", {}, MAX_BYTES_VIDEO)) {
      ++got;
    }
  }
  return got;
}

}  // namespace fendrel::collect
