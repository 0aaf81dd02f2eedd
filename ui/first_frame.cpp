#include "ui/first_frame.h"

#include <glibmm/main.h>

#include <memory>

namespace ui {

namespace {

struct Pending {
  std::function<void()> fn;
  sigc::connection draw;
  sigc::connection limit;
};

void run_once(const std::shared_ptr<Pending>& pending) {
  if (!pending->fn) return;
  pending->draw.disconnect();
  pending->limit.disconnect();
  std::function<void()> fn = std::move(pending->fn);
  pending->fn = nullptr;
  fn();
}

}  // namespace

void after_first_frame(Gtk::Window& window, std::function<void()> fn) {
  auto pending = std::make_shared<Pending>();
  pending->fn = std::move(fn);
  // After the draw handlers: the frame is being painted. The work waits for the loop's next
  // idle moment, once the frame is out.
  pending->draw = window.signal_draw().connect(
      [pending](const Cairo::RefPtr<Cairo::Context>&) {
        pending->draw.disconnect();
        Glib::signal_idle().connect_once([pending] { run_once(pending); });
        return false;
      },
      true);
  pending->limit = Glib::signal_timeout().connect(
      [pending] {
        run_once(pending);
        return false;
      },
      FIRST_FRAME_LIMIT_MS);
}

}  // namespace ui
