// What a licence text allows: one verdict for every licence text the program
// stores, for the collection and Shop music alike.
//
// license_usage reads a Creative Commons address (any version, port, deed or
// legalcode page, http or https, with or without a trailing slash), the names
// the services give ("Attribution NonCommercial", "Creative Commons 0",
// "CC BY-SA 4.0" with any hyphen), the stock sites' own licences and the
// font licence. The program gathers media for a business's promotion, which
// is commercial use, so a text it cannot read is "unknown" in every answer,
// never "yes". Plain functions, no state, never throw but for allocation.
#pragma once

#include <string>
#include <string_view>

namespace fendrel::license {

enum class Verdict { Yes, No, Unknown };
enum class Credit { Required, Appreciated, NotNeeded, Unknown };

struct Usage {
  Verdict promotion = Verdict::Unknown;    // in anything that promotes a business
  Verdict changes = Verdict::Unknown;      // edited, cut, or laid under a video
  Credit credit = Credit::Unknown;         // naming the author where it is used
  Verdict share_alike = Verdict::Unknown;  // what is made from it keeps the licence
  std::string name;                        // "CC BY-NC-SA 3.0"; empty when unknown
  std::string url;                         // the licence's address; may be empty
  bool operator==(const Usage&) const = default;
};

Usage license_usage(std::string_view text);

// The verdict behind one of Shop music's licence codes ("cc0", "pdm", "by",
// "by-sa", "by-nd", "nc", "unknown"), read through the same table as the
// texts. A code stands for several licences ("nc" for every NC licence), so
// what they do not share is unknown.
Usage license_code_usage(std::string_view code);

// "yes", "no", "unknown"; "required", "appreciated", "not needed", "unknown".
std::string_view words(Verdict verdict);
std::string_view words(Credit credit);

}  // namespace fendrel::license
