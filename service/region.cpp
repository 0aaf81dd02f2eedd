/*
 * Turns a region code from the account lookup into a label and hands it to the installed display.
 * The code arrives in a server's answer, so it is stripped of unshowable characters and shortened
 * before it serves as a lookup key or is shown. An update that finds no display installed is
 * dropped, not kept for a later one.
 */
#include "service/region.h"

#include <map>

#include "base/installed.h"
#include "base/utf8.h"
#include "text/catalogue.h"

namespace service {

namespace {

// Region code -> flag code, in the service's order; the flag code names the catalogue's text.
const std::map<std::string, std::string> REGION_TO_FLAG = {
    {"us-west-2", "us"},      {"ap-northeast-2", "jp"}, {"ap-northeast-1", "jj"},
    {"ap-southeast-1", "si"}, {"ap-southeast-2", "au"}, {"ap-south-1", "in"},
    {"ca-central-1", "ca"},   {"eu-central-1", "ge"},   {"eu-west-1", "ir"},
    {"eu-west-2", "ki"},      {"eu-west-3", "fr"},      {"eu-north-1", "sw"},
};

base::Installed<std::function<void(const std::string&)>> region_display;

bool hidden_from_labels(long cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) ||       // C0, DEL and C1 controls
         cp == 0x061C || cp == 0x200E || cp == 0x200F ||  // bidirectional marks
         cp == 0x2028 || cp == 0x2029 ||                  // line and paragraph separators
         (cp >= 0x202A && cp <= 0x202E) ||                // embeddings and overrides
         (cp >= 0x2066 && cp <= 0x2069);                  // isolates
}

}  // namespace

std::string clean_display_text(const std::string& utf8, std::size_t max_chars) {
  std::string out;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const std::size_t start = i;
    const long cp = base::next_char(utf8, i);
    // Skipped characters do not count towards max_chars; next_char has already moved i on, so the
    // loop still advances.
    if (cp == base::INVALID_CHAR || hidden_from_labels(cp)) continue;
    // Reached only when another showable character follows, so text of exactly the limit gets no
    // ellipsis: with max_chars 3, "abc" stays and "abcd" becomes "abc…", one character over.
    if (chars == max_chars) {
      out += "\xE2\x80\xA6";  // "…"
      break;
    }
    out.append(utf8, start, i - start);
    ++chars;
  }
  return out;
}

std::string region_label_text(const std::string& raw_region_code) {
  const std::string region_code = clean_display_text(raw_region_code);
  const auto row = REGION_TO_FLAG.find(region_code);
  // "eu-west-3" gives the key region_fr; an unlisted "xx-1" gives region_xx-1, and the label falls
  // back to the cleaned code if the catalogue has no name for it.
  const std::string& flag = row != REGION_TO_FLAG.end() ? row->second : region_code;
  const std::string key = "region_" + flag;
  std::string name = text::get_message(key);
  if (name.empty() || name == key) name = region_code;
  return text::get_text("current_region") + ": " + name;
}

void set_region_display(std::function<void(const std::string&)> display) {
  region_display.install(std::move(display));
}

void update_region_display(const std::string& region_code) {
  if (const auto display = region_display.get()) display(region_label_text(region_code));
}

}  // namespace service
