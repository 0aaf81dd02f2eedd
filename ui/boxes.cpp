#include "ui/boxes.h"

#include <gtkmm/messagedialog.h>
#include <gtkmm/window.h>

#include <atomic>

#include "ui/dispatch.h"

namespace ui {

namespace {

std::atomic<Gtk::Window*> box_owner{nullptr};

int run_box(Gtk::Window* owner, Gtk::MessageType type, Gtk::ButtonsType buttons,
            const std::string& title, const std::string& text) {
  if (ui_abandoned()) return Gtk::RESPONSE_NONE;  // asked before the session's end, run after
  Gtk::MessageDialog dialog(text, false, type, buttons, true);
  // A box that belongs to a window the user is not at (minimised by the autostart start, or
  // behind another) stands on its own: tied to that window, it would bring it back on X11
  // and stay hidden with it on Wayland. A hidden window owns it then, as the toolkit wants
  // every box owned.
  Gtk::Window hidden_owner;
  const bool user_at_owner = owner && owner->get_visible() && owner->is_active();
  dialog.set_transient_for(user_at_owner ? *owner : hidden_owner);
  dialog.set_position(user_at_owner ? Gtk::WIN_POS_CENTER_ON_PARENT : Gtk::WIN_POS_CENTER);
  dialog.set_title(title);
  return dialog.run();
}

// Shows one box from whatever thread asks, blocking until it is answered.
int box(Gtk::MessageType type, Gtk::ButtonsType buttons, const std::string& title,
        const std::string& text) {
  if (!ensure_toolkit()) return Gtk::RESPONSE_NONE;
  try {
    // By value: a wait ended by the session's end leaves the queued call behind this frame.
    return run_on_ui([=] { return run_box(box_owner.load(), type, buttons, title, text); });
  } catch (const UiAbandoned&) {
    return Gtk::RESPONSE_NONE;  // the session is ending: nobody will answer
  }
}

}  // namespace

void set_box_owner(Gtk::Window* owner) { box_owner = owner; }

bool show_info(const std::string& title, const std::string& text) {
  return box(Gtk::MESSAGE_INFO, Gtk::BUTTONS_OK, title, text) != Gtk::RESPONSE_NONE;
}

bool show_error(const std::string& title, const std::string& text) {
  return box(Gtk::MESSAGE_ERROR, Gtk::BUTTONS_OK, title, text) != Gtk::RESPONSE_NONE;
}

bool ask_yes_no(const std::string& title, const std::string& text) {
  return box(Gtk::MESSAGE_QUESTION, Gtk::BUTTONS_YES_NO, title, text) == Gtk::RESPONSE_YES;
}

bool show_owned_by_hidden_window(bool error, const std::string& title, const std::string& text) {
  if (!ensure_toolkit()) return false;
  return run_on_ui([&] {
    run_box(nullptr, error ? Gtk::MESSAGE_ERROR : Gtk::MESSAGE_WARNING, Gtk::BUTTONS_OK, title,
            text);
    return true;
  });
}

}  // namespace ui
