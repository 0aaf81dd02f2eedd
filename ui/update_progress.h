// The small window that shows the update's download while it runs, with a Cancel button.
#pragma once

#include <gtkmm/box.h>
#include <gtkmm/button.h>
#include <gtkmm/buttonbox.h>
#include <gtkmm/label.h>
#include <gtkmm/progressbar.h>
#include <gtkmm/window.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace ui {

// The window itself; UI thread only.
class UpdateProgressWindow : public Gtk::Window {
 public:
  // Built and shown. on_cancel is called when Cancel is pressed or the window is closed; the
  // window stays until its owner removes it.
  explicit UpdateProgressWindow(std::function<void()> on_cancel);

  // Bytes received so far and the announced length (0 when the server did not say).
  void show_bytes(std::uint64_t received, std::uint64_t total);
  // A cancel was asked for: the window says so and Cancel takes no second press.
  void show_cancelling();

 protected:
  bool on_delete_event(GdkEventAny* event) override;

 private:
  std::function<void()> on_cancel_;
  Gtk::Box layout_{Gtk::ORIENTATION_VERTICAL, 8};
  Gtk::Label label_;
  Gtk::ProgressBar bar_;
  Gtk::ButtonBox buttons_;
  Gtk::Button cancel_;
};

// The download's progress as its worker drives it. Every member may be called from any
// thread; the window lives on the UI thread, reached through posted calls that refer to this
// object, which must therefore outlive the process's last post (main keeps one for good).
class UpdateProgress {
 public:
  // Shows the window (no cancel asked yet).
  void open();
  // Bytes received so far and the announced length (0 when the server did not say). Calls
  // faster than the UI thread draws are folded into one.
  void show(std::uint64_t received, std::uint64_t total);
  // Removes the window.
  void close();
  // True once Cancel was pressed or the window was closed since the last open.
  bool cancelled() const;

 private:
  // UI thread only.
  void build();
  void ask_to_cancel();
  void redraw();

  // Written by the download's worker, read on the UI thread.
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> total_{0};
  std::atomic<bool> redraw_queued_{false};
  std::atomic<bool> cancelled_{false};
  std::unique_ptr<UpdateProgressWindow> window_;  // UI thread only
};

}  // namespace ui
