// Account lookup and the region shown in the main window.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

namespace service {

// POSTs {"code": code} to USERINFO_URL; shows "zone" and writes "v2rayurl". Silent on failure,
// whose reason lookup_failure() keeps. Answers whether a core configuration was written.
bool fetch_config_data(const std::string& code);

// Why the latest lookup wrote no configuration (the transport's error, the answer's status,
// an answer without a usable link); nothing before the first lookup and after one that wrote.
std::optional<std::string> lookup_failure();

// The pause before retry n (0 first): 5 s, 10 s, 20 s, then 60 s each.
std::chrono::seconds retry_pause(int retry);

// Waits retry_pause(retry) before the lookup's next try; false (at once, or as soon as it
// happens) when the user has acted meanwhile, so no retry is due any more.
bool wait_before_retry(int retry);

// Ends the pause under way at once (or the next one, when none is): the user asked to connect
// while no configuration exists, so the retry is due now.
void retry_lookup_now();

// The window is closing: ends the retries and any pause under way.
void end_lookup_retries();

// Text from the server made fit for a label: control characters (C0, DEL, C1), line and
// paragraph separators and bidirectional marks, embeddings, overrides and isolates are
// dropped; what remains is cut to max_chars characters, "…" marking the cut.
std::string clean_display_text(const std::string& utf8, std::size_t max_chars = 64);

// What shows the region label's text in the main window, installed at start-up. It is called
// on the lookup's worker and takes the text to the UI thread, which alone writes the label
// (and only while the main window exists).
void set_region_display(std::function<void(const std::string& label_text)> display);

// Shows the label text for a region code through the installed display; nothing without one.
void update_region_display(const std::string& region_code);

// The label text for a region code: current_region + ": " + region name; the code is
// cleaned first (clean_display_text).
std::string region_label_text(const std::string& region_code);

}  // namespace service
