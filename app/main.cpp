// Entry and start-up sequence.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <stdexcept>

#include "app/constants.h"
#include "app/startup.h"
#include "app/state.h"
#include "guard/environment.h"
#include "guard/instance_lock.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "update/updater.h"

namespace {

// Whether gdk-pixbuf has an ICO loader; no display is needed to ask.
bool can_decode_icon() {
  GSList* formats = gdk_pixbuf_get_formats();
  bool found = false;
  for (GSList* f = formats; f && !found; f = f->next)
    found = std::strcmp(gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data)),
                        "ico") == 0;
  g_slist_free(formats);
  return found;
}

int main_linux(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  app::command_line.assign(argv, argv + argc);

  // Step 0: the state directory exists before anything else runs.
  try {
    app::init_paths();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  app::icon_decoder_available = can_decode_icon();

  guard::check_single_instance();
  text::load_language();
  guard::check_environment();

  update::set_update_ui({ui::ask_yes_no, ui::show_info, ui::show_error});
  ui::build_login_window();
  app::SavedLogin saved;
  try {
    saved = app::read_saved_login();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  ui::set_login_code(saved.saved_uuid);

  if (app::auto_login_applies(saved)) {
    ui::destroy_login_window();
    ui::show_main_window(saved.saved_uuid);
  }
  ui::run_login_window(saved.auto_login_enabled);
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return main_linux(argc, argv); }
