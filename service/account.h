// Account lookup and the region shown in the main window.
#pragma once

#include <string>

namespace service {

// POSTs {"code": code} to USERINFO_URL; shows "zone" and writes "v2rayurl". Silent on failure.
void fetch_config_data(const std::string& code);

// UI thread only: sets the region label from a region code.
void update_region_display(const std::string& region_code);

// The label text for a region code: current_region + ": " + region name.
std::string region_label_text(const std::string& region_code);

}  // namespace service
