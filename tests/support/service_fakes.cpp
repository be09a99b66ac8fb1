#include "tests/support/service_fakes.h"

#include <algorithm>
#include <cctype>

namespace fendrel::testing {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// httplib adds these to what the client sent.
bool is_server_note(std::string_view name) {
  return name == "LOCAL_ADDR" || name == "LOCAL_PORT" || name == "REMOTE_ADDR" ||
         name == "REMOTE_PORT";
}

}  // namespace

std::string Recorded::header(std::string_view name) const {
  for (const auto& [n, v] : headers)
    if (same_name(n, name)) return v;
  return {};
}

bool Recorded::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return same_name(h.first, name); });
}

std::string Recorded::param(std::string_view name) const {
  for (const auto& [n, v] : query)
    if (n == name) return v;
  return {};
}

std::vector<std::string> Recorded::param_names() const {
  std::vector<std::string> names;
  for (const auto& member : query) names.push_back(member.first);
  return names;
}

// --- FakeHost ---------------------------------------------------------------------

FakeHost::FakeHost(std::size_t threads) {
  if (threads > 0) server_.new_task_queue = [threads] { return new httplib::ThreadPool(threads); };
  // As real servers do: a head and a body written apart would otherwise wait
  // for the client's delayed acknowledgement (some 40 ms per reply).
  server_.set_tcp_nodelay(true);
  server_.Get(".*",
              [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that comes before the accept loop runs would be lost, and the
  // destructor would wait for ever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeHost::~FakeHost() {
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeHost::base() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FakeHost::url(std::string_view path) const {
  return base() + std::string(path);
}

void FakeHost::serve(const httplib::Request& req, httplib::Response& res) {
  Recorded r;
  r.method = req.method;
  r.target = req.target;
  const std::size_t q = req.target.find('?');
  r.path = req.target.substr(0, q);
  if (q != std::string::npos) {
    std::string_view rest = std::string_view(req.target).substr(q + 1);
    while (!rest.empty()) {
      const std::size_t amp = rest.find('&');
      const std::string_view member = rest.substr(0, amp);
      const std::size_t eq = member.find('=');
      if (eq == std::string_view::npos) {
        r.query.emplace_back(std::string(member), std::string());
      } else {
        r.query.emplace_back(std::string(member.substr(0, eq)), std::string(member.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  for (const auto& [name, value] : req.headers)
    if (!is_server_note(name)) r.headers.emplace_back(name, value);
  r.at = std::chrono::steady_clock::now();

  Handler handler;
  {
    std::lock_guard lock(mutex_);
    log_.push_back(r);
    const auto it = routes_.find(r.path);
    if (it != routes_.end()) handler = it->second;
  }
  if (!handler) {
    res.status = 404;
    res.set_content("{\"error\": \"Not found\"}", "application/json");
    return;
  }
  handler(r, res);
}

void FakeHost::handler(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void FakeHost::json(const std::string& path, const Json& body, int status) {
  text(path, body.dump(), status, "application/json");
}

void FakeHost::text(const std::string& path, const std::string& body, int status,
                    const std::string& content_type) {
  handler(path, [body, status, content_type](const Recorded&, httplib::Response& res) {
    res.status = status;
    res.set_content(body, content_type);
  });
}

void FakeHost::file(const std::string& path, std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  handler(path, [shared](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_content(*shared, "application/octet-stream");
  });
}

void FakeHost::file_unannounced(const std::string& path, std::string bytes) {
  auto shared = std::make_shared<const std::string>(std::move(bytes));
  handler(path, [shared](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_chunked_content_provider(
        "application/octet-stream", [shared](std::size_t offset, httplib::DataSink& sink) {
          if (offset < shared->size()) {
            const std::size_t n = std::min<std::size_t>(16'384, shared->size() - offset);
            sink.write(shared->data() + offset, n);
          } else {
            sink.done();
          }
          return true;
        });
  });
}

void FakeHost::generated(const std::string& path, std::size_t size) {
  handler(path, [size](const Recorded&, httplib::Response& res) {
    res.status = 200;
    res.set_content_provider(
        size, "video/mp4", [size](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
          static const std::string block = fake::bytes(65'536, 'v');
          const std::size_t n = std::min({length, block.size(), size - offset});
          sink.write(block.data(), n);
          return true;
        });
  });
}

std::vector<Recorded> FakeHost::requests() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Recorded> FakeHost::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<Recorded> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

std::size_t FakeHost::count(std::string_view path) const {
  return requests(path).size();
}

void FakeHost::clear_requests() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// --- Reply shapes ------------------------------------------------------------------

namespace fake {

Json pexels_photo(long long id, const std::string& large2x, const std::string& photographer) {
  const std::string page = "https://www.pexels.com/photo/brown-rocks-" + std::to_string(id) + "/";
  return Json{
      {"id", id},
      {"width", 3024},
      {"height", 3024},
      {"url", page},
      {"photographer", photographer},
      {"photographer_url", "https://www.pexels.com/@joey"},
      {"photographer_id", 680589},
      {"avg_color", "#978E82"},
      {"src",
       {{"original", large2x + "?orig"},
        {"large2x", large2x},
        {"large", large2x + "?h=650"},
        {"medium", large2x + "?h=350"},
        {"small", large2x + "?h=130"},
        {"portrait", large2x + "?fit=crop&h=1200&w=800"},
        {"landscape", large2x + "?fit=crop&h=627&w=1200"},
        {"tiny", large2x + "?fit=crop&h=200&w=280"}}},
      {"liked", false},
      {"alt", "Brown Rocks During Golden Hour"},
  };
}

Json pexels_photos_page(Json photos) {
  const auto n = photos.size();
  return Json{{"total_results", 10000},
              {"page", 1},
              {"per_page", n},
              {"photos", std::move(photos)},
              {"next_page", "https://api.pexels.com/v1/search/?page=2&per_page=15&query=nature"}};
}

Json pexels_video(long long id, const std::vector<std::pair<int, std::string>>& files,
                  const std::string& user_name) {
  Json video_files = Json::array();
  long long file_id = id * 10;
  for (const auto& [width, link] : files) {
    video_files.push_back(Json{{"id", ++file_id},
                               {"quality", width >= 1280 ? "hd" : "sd"},
                               {"file_type", "video/mp4"},
                               {"width", width},
                               {"height", width * 9 / 16},
                               {"fps", 25.0},
                               {"link", link}});
  }
  return Json{
      {"id", id},
      {"width", 1920},
      {"height", 1080},
      {"url", "https://www.pexels.com/video/water-" + std::to_string(id) + "/"},
      {"image",
       "https://images.pexels.com/videos/" + std::to_string(id) + "/pictures/preview-0.jpg"},
      {"duration", 8},
      {"user", {{"id", 2659}, {"name", user_name}, {"url", "https://www.pexels.com/@pat"}}},
      {"video_files", std::move(video_files)},
      {"video_pictures", Json::array()},
  };
}

Json pexels_videos_page(Json videos) {
  const auto n = videos.size();
  return Json{{"page", 1},
              {"per_page", n},
              {"total_results", 5000},
              {"url", "https://api-server.pexels.com/search/videos/nature/"},
              {"videos", std::move(videos)}};
}

Json pixabay_image(long long id, const std::string& large_image_url, const std::string& user) {
  return Json{
      {"id", id},
      {"pageURL", "https://pixabay.com/en/blossom-bloom-flower-" + std::to_string(id) + "/"},
      {"type", "photo"},
      {"tags", "blossom, bloom, flower"},
      {"previewURL", large_image_url + "?preview"},
      {"previewWidth", 150},
      {"previewHeight", 84},
      {"webformatURL", large_image_url + "?web"},
      {"webformatWidth", 640},
      {"webformatHeight", 360},
      {"largeImageURL", large_image_url},
      {"imageWidth", 4000},
      {"imageHeight", 2250},
      {"imageSize", 4731420},
      {"views", 7671},
      {"downloads", 6439},
      {"likes", 5},
      {"comments", 2},
      {"user_id", 48777},
      {"user", user},
      {"userImageURL", "https://cdn.pixabay.com/user/2013/11/05/02-10-23-764_250x250.jpg"},
  };
}

Json pixabay_video(long long id, const std::string& medium, const std::string& small,
                   const std::string& large, const std::string& user) {
  Json videos = Json::object();
  const auto rendition = [](const std::string& url, int width) {
    return Json{{"url", url},
                {"width", width},
                {"height", width * 9 / 16},
                {"size", 1'000'000},
                {"thumbnail", url + ".jpg"}};
  };
  if (!large.empty()) videos["large"] = rendition(large, 1920);
  if (!medium.empty()) videos["medium"] = rendition(medium, 1280);
  if (!small.empty()) videos["small"] = rendition(small, 960);
  videos["tiny"] = rendition("https://cdn.pixabay.com/video/tiny.mp4", 640);
  return Json{{"id", id},
              {"pageURL", "https://pixabay.com/videos/id-" + std::to_string(id) + "/"},
              {"type", "film"},
              {"tags", "flowers, yellow, blossom"},
              {"duration", 12},
              {"videos", std::move(videos)},
              {"views", 4462},
              {"downloads", 1464},
              {"likes", 18},
              {"comments", 0},
              {"user_id", 1281706},
              {"user", user},
              {"userImageURL", "https://cdn.pixabay.com/user/2015/06/08/15-14-25-373_250x250.jpg"}};
}

Json pixabay_page(Json hits) {
  const auto n = hits.size();
  return Json{{"total", 4692}, {"totalHits", n}, {"hits", std::move(hits)}};
}

Json unsplash_photo(const std::string& id, const std::string& regular,
                    const std::string& download_location, const std::string& name) {
  Json links{{"self", "https://api.unsplash.com/photos/" + id},
             {"html", "https://unsplash.com/photos/" + id},
             {"download", "https://unsplash.com/photos/" + id + "/download"}};
  if (!download_location.empty()) links["download_location"] = download_location;
  return Json{
      {"id", id},
      {"created_at", "2016-05-03T11:00:28-04:00"},
      {"width", 5245},
      {"height", 3497},
      {"color", "#60544D"},
      {"blur_hash", "LoC%a7IoIVxZ_NM|M{s:%hRjWAo0"},
      {"likes", 12},
      {"liked_by_user", false},
      {"description", "A man drinking a coffee."},
      {"user",
       {{"id", "Ul0QVz12Goo"},
        {"username", "ugmonk"},
        {"name", name},
        {"links", {{"html", "https://unsplash.com/@ugmonk"}}}}},
      {"urls",
       {{"raw", regular + "?raw"},
        {"full", regular + "?full"},
        {"regular", regular},
        {"small", regular + "?w=400"},
        {"thumb", regular + "?w=200"}}},
      {"links", std::move(links)},
  };
}

Json unsplash_page(Json results) {
  return Json{{"total", 133}, {"total_pages", 7}, {"results", std::move(results)}};
}

Json jamendo_track(const std::string& id, const std::string& audio, const std::string& artist) {
  return Json{
      {"id", id},
      {"name", "Track " + id},
      {"duration", 183},
      {"artist_id", "1344"},
      {"artist_name", artist},
      {"artist_idstr", "tryad"},
      {"album_name", "Public Domain"},
      {"album_id", "24"},
      {"license_ccurl", "http://creativecommons.org/licenses/by-sa/3.0/"},
      {"position", 1},
      {"releasedate", "2007-11-08"},
      {"album_image", "https://usercontent.jamendo.com?type=album&id=24&width=300"},
      {"audio", audio},
      {"audiodownload", audio + "&download"},
      {"prourl", ""},
      {"shorturl", "https://jamen.do/t/" + id},
      {"shareurl", "https://www.jamendo.com/track/" + id},
      {"waveform", "{\"peaks\":[0,1]}"},
      {"image", "https://usercontent.jamendo.com?type=album&id=24&width=300&trackid=" + id},
      {"musicinfo", {{"vocalinstrumental", "instrumental"}, {"tags", {{"genres", {"pop"}}}}}},
      {"audiodownload_allowed", true},
  };
}

Json jamendo_page(Json results) {
  const auto n = results.size();
  return Json{{"headers",
               {{"status", "success"},
                {"code", 0},
                {"error_message", ""},
                {"warnings", ""},
                {"results_count", n}}},
              {"results", std::move(results)}};
}

Json freesound_sound(long long id, const std::string& hq, const std::string& lq,
                     const std::string& username) {
  Json previews = Json::object();
  if (!hq.empty()) previews["preview-hq-mp3"] = hq;
  if (!lq.empty()) previews["preview-lq-mp3"] = lq;
  previews["preview-hq-ogg"] =
      "https://cdn.freesound.org/previews/1/" + std::to_string(id) + "-hq.ogg";
  return Json{
      {"id", id},
      {"name", "door knock " + std::to_string(id) + ".wav"},
      {"previews", std::move(previews)},
      {"url", "https://freesound.org/people/" + username + "/sounds/" + std::to_string(id) + "/"},
      {"license", "http://creativecommons.org/licenses/by/4.0/"},
      {"username", username}};
}

Json freesound_page(Json results) {
  const auto n = results.size();
  return Json{
      {"count", n}, {"next", nullptr}, {"previous", nullptr}, {"results", std::move(results)}};
}

std::string bytes(std::size_t size, char seed) {
  std::string out(size, '\0');
  unsigned v = static_cast<unsigned char>(seed);
  for (std::size_t i = 0; i < size; ++i) {
    v = v * 1103515245u + 12345u;
    out[i] = static_cast<char>(v >> 16);
  }
  return out;
}

}  // namespace fake

// --- ServiceFakes ----------------------------------------------------------------

collect::Endpoints ServiceFakes::endpoints() const {
  collect::Endpoints e;
  e.pexels = pexels.base();
  e.pixabay = pixabay.base();
  e.unsplash = unsplash.base();
  e.jamendo = jamendo.base();
  e.freesound = freesound.base();
  e.fontsource = fonts.base();
  e.montserrat = fonts.url("/montserrat");
  e.opensans = fonts.url("/opensans");
  return e;
}

void ServiceFakes::serve_fonts(std::size_t size) {
  for (const auto& [name, address] : collect::font_files(endpoints())) {
    fonts.file(address.substr(fonts.base().size()), fake::bytes(size, name[0]));
  }
}

std::size_t ServiceFakes::total_requests() const {
  std::size_t n = 0;
  for (const FakeHost* h : {&pexels, &pixabay, &unsplash, &jamendo, &freesound, &fonts, &cdn})
    n += h->requests().size();
  return n;
}

}  // namespace fendrel::testing
