// The region the account server names, as the main window's label shows it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace service {

// Text from the server made fit for a label: control characters (C0, DEL, C1), line and
// paragraph separators and bidirectional marks, embeddings, overrides and isolates are
// dropped; what remains is cut to max_chars characters, "…" marking the cut.
std::string clean_display_text(const std::string& utf8, std::size_t max_chars = 64);

// The label text for a region code: current_region + ": " + region name; the code is
// cleaned first (clean_display_text).
std::string region_label_text(const std::string& region_code);

// What shows the region label's text in the main window, installed at start-up. It is called
// on the lookup's worker and takes the text to the UI thread, which alone writes the label
// (and only while the main window exists).
void set_region_display(std::function<void(const std::string& label_text)> display);

// Shows the label text for a region code through the installed display; nothing without one.
void update_region_display(const std::string& region_code);

}  // namespace service
