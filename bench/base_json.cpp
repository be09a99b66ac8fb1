// What reading outside JSON costs: json_io::parse_outside beside nlohmann's
// own parser (the reference), timed in the same process on
//   - a catalogue-like reply of about 1 MiB (a list of small records), where
//     both should take about the same time;
//   - one object of 10,000 and of 40,000 members, where ordered_json's own
//     member lookup makes the reference grow with the square of the size.
#include "base/json_io.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

namespace {

using fendrel::json_io::Json;
using Clock = std::chrono::steady_clock;

template <typename F>
double best_of(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

std::string records(std::size_t bytes) {
  std::string text = "{\"files\": [";
  for (int i = 0; text.size() < bytes; ++i) {
    if (i > 0) text += ", ";
    text += "{\"name\": \"track_" + std::to_string(i) +
            ".mp3\", \"source\": \"derivative\", \"format\": \"VBR MP3\", \"size\": \"" +
            std::to_string(2'000'000 + i) + "\", \"length\": \"213.5\"}";
  }
  return text + "]}";
}

std::string wide(int members) {
  std::string text = "{";
  for (int i = 0; i < members; ++i) text += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
  return text + "}";
}

void measure(const char* what, const std::string& text, int runs) {
  const double ours = best_of(runs, [&] {
    if (!fendrel::json_io::parse_outside(text).ok()) std::abort();
  });
  const double reference = best_of(runs, [&] {
    if (Json::parse(text).is_null()) std::abort();
  });
  std::printf("%-28s %8zu bytes  parse_outside %8.4f s  nlohmann %8.4f s  ratio %.2f\n", what,
              text.size(), ours, reference, ours / reference);
}

}  // namespace

int main() {
  measure("catalogue reply", records(1'048'576), 5);
  measure("object of 10,000 members", wide(10'000), 3);
  measure("object of 40,000 members", wide(40'000), 1);
}
