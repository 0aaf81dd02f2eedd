#include "ui/update_progress.h"

#include <glibmm/miscutils.h>
#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/window.h>

#include <atomic>
#include <memory>
#include <string>

#include "text/catalogue.h"
#include "ui/dispatch.h"

namespace ui {

namespace {

// Written by the download's worker, read on the UI thread.
std::atomic<std::uint64_t> received_bytes{0};
std::atomic<std::uint64_t> total_bytes{0};
std::atomic<bool> redraw_queued{false};
std::atomic<bool> cancelled{false};

// UI thread only.
struct ProgressWindow {
  Gtk::Window window;
  Gtk::Box layout{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label label;
  Gtk::ProgressBar bar;
  Gtk::ButtonBox buttons;
  Gtk::Button cancel{text::get_text("update_progress_cancel")};
};
std::unique_ptr<ProgressWindow> shown;

std::string size_text(std::uint64_t bytes) { return Glib::format_size(bytes).raw(); }

void ask_to_cancel() {
  cancelled = true;
  if (!shown) return;
  // The worker notices within about a second and then closes the window.
  shown->label.set_text(text::get_text("update_progress_cancelling"));
  shown->cancel.set_sensitive(false);
}

void redraw() {
  redraw_queued = false;
  if (!shown || cancelled) return;
  const std::uint64_t received = received_bytes;
  const std::uint64_t total = total_bytes;
  if (total > 0) {
    shown->bar.set_fraction(received >= total ? 1.0 : double(received) / double(total));
    shown->label.set_text(text::fill(
        text::fill(text::get_text("update_progress_of"), "received", size_text(received)), "total",
        size_text(total)));
  } else {
    shown->bar.pulse();
    shown->label.set_text(
        text::fill(text::get_text("update_progress_received"), "received", size_text(received)));
  }
}

void build() {
  shown = std::make_unique<ProgressWindow>();
  ProgressWindow& w = *shown;
  w.window.set_title(text::get_text("update_progress_title"));
  w.window.set_resizable(false);
  w.window.set_position(Gtk::WIN_POS_CENTER);
  w.window.set_default_size(360, -1);
  w.layout.set_border_width(12);
  w.label.set_text(text::get_text("update_progress_starting"));
  w.label.set_xalign(0);
  w.bar.set_show_text(false);
  w.buttons.set_layout(Gtk::BUTTONBOX_END);
  w.buttons.add(w.cancel);
  w.layout.pack_start(w.label, Gtk::PACK_SHRINK);
  w.layout.pack_start(w.bar, Gtk::PACK_SHRINK);
  w.layout.pack_start(w.buttons, Gtk::PACK_SHRINK);
  w.window.add(w.layout);
  w.cancel.signal_clicked().connect(&ask_to_cancel);
  // Closing the window asks to cancel; the worker removes it once the download has stopped.
  w.window.signal_delete_event().connect([](GdkEventAny*) {
    ask_to_cancel();
    return true;
  });
  w.window.show_all();
}

}  // namespace

void open_update_progress() {
  cancelled = false;
  received_bytes = 0;
  total_bytes = 0;
  if (!ensure_toolkit()) return;
  post_to_ui(&build);
}

void show_update_progress(std::uint64_t received, std::uint64_t total) {
  received_bytes = received;
  total_bytes = total;
  if (!redraw_queued.exchange(true)) post_to_ui(&redraw);
}

void close_update_progress() {
  post_to_ui([] { shown.reset(); });
}

bool update_progress_cancelled() { return cancelled; }

}  // namespace ui
