// Account lookup and the region shown in the main window.
#pragma once

#include <functional>
#include <string>

namespace service {

// POSTs {"code": code} to USERINFO_URL; shows "zone" and writes "v2rayurl". Silent on failure.
void fetch_config_data(const std::string& code);

// What shows the region label's text in the main window, installed at start-up. It is called
// on the lookup's worker and takes the text to the UI thread, which alone writes the label
// (and only while the main window exists).
void set_region_display(std::function<void(const std::string& label_text)> display);

// Shows the label text for a region code through the installed display; nothing without one.
void update_region_display(const std::string& region_code);

// The label text for a region code: current_region + ": " + region name.
std::string region_label_text(const std::string& region_code);

}  // namespace service
