/*
 * Carries a download's byte counts from its worker to a window on the UI thread, and the user's
 * cancel back. The counts and the cancel flag are atomics, while the window is built, redrawn and
 * removed only in posted calls. A cancel removes nothing: it sets the flag for the worker to poll,
 * and the window stays until close() is called.
 */
#include "ui/update_progress.h"

#include <glibmm/miscutils.h>

#include <string>

#include "text/catalogue.h"
#include "ui/dispatch.h"

namespace ui {

namespace {

std::string size_text(std::uint64_t bytes) { return Glib::format_size(bytes).raw(); }

}  // namespace

UpdateProgressWindow::UpdateProgressWindow(std::function<void()> on_cancel)
    : on_cancel_(std::move(on_cancel)), cancel_(text::get_text("update_progress_cancel")) {
  set_title(text::get_text("update_progress_title"));
  set_resizable(false);
  set_position(Gtk::WIN_POS_CENTER);
  set_default_size(360, -1);
  layout_.set_border_width(12);
  label_.set_text(text::get_text("update_progress_starting"));
  label_.set_xalign(0);
  bar_.set_show_text(false);
  buttons_.set_layout(Gtk::BUTTONBOX_END);
  buttons_.add(cancel_);
  layout_.pack_start(label_, Gtk::PACK_SHRINK);
  layout_.pack_start(bar_, Gtk::PACK_SHRINK);
  layout_.pack_start(buttons_, Gtk::PACK_SHRINK);
  add(layout_);
  cancel_.signal_clicked().connect([this] { on_cancel_(); });
  show_all();
}

void UpdateProgressWindow::show_bytes(std::uint64_t received, std::uint64_t total) {
  if (total > 0) {
    // 300 of 1200 bytes gives 0.25; a count past the announced length is held at 1.0.
    bar_.set_fraction(received >= total ? 1.0 : double(received) / double(total));
    label_.set_text(text::fill(
        text::fill(text::get_text("update_progress_of"), "received", size_text(received)), "total",
        size_text(total)));
  } else {
    bar_.pulse();
    label_.set_text(
        text::fill(text::get_text("update_progress_received"), "received", size_text(received)));
  }
}

void UpdateProgressWindow::show_cancelling() {
  // The worker notices within about a second and then closes the window.
  label_.set_text(text::get_text("update_progress_cancelling"));
  cancel_.set_sensitive(false);
}

bool UpdateProgressWindow::on_delete_event(GdkEventAny*) {
  // Closing the window asks to cancel; the worker removes it once the download has stopped.
  on_cancel_();
  // True stops the toolkit's default handling, which would take the window away at once.
  return true;
}

void UpdateProgress::open() {
  cancelled_ = false;
  received_ = 0;
  total_ = 0;
  if (!ensure_toolkit()) return;
  post_to_ui([this] { build(); });
}

void UpdateProgress::show(std::uint64_t received, std::uint64_t total) {
  received_ = received;
  total_ = total;
  if (!redraw_queued_.exchange(true)) post_to_ui([this] { redraw(); });
}

void UpdateProgress::close() {
  post_to_ui([this] { window_.reset(); });
}

bool UpdateProgress::cancelled() const { return cancelled_; }

void UpdateProgress::build() {
  window_ = std::make_unique<UpdateProgressWindow>([this] { ask_to_cancel(); });
}

void UpdateProgress::ask_to_cancel() {
  cancelled_ = true;
  if (window_) window_->show_cancelling();
}

void UpdateProgress::redraw() {
  // Cleared before the counts are read: a show() that comes later then posts another redraw, so
  // the last counts are not lost.
  redraw_queued_ = false;
  // The window may not be built yet or already be gone; after a cancel, late counts must not
  // overwrite the cancelling text.
  if (!window_ || cancelled_) return;
  window_->show_bytes(received_, total_);
}

}  // namespace ui
