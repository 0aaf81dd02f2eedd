// Entry and start-up sequence.
#include <clocale>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/constants.h"
#include "base/program.h"
#include "base/saved_login.h"
#include "core/share_link.h"
#include "core/xray.h"
#include "desktop/recovery.h"
#include "guard/demotion.h"
#include "guard/environment.h"
#include "guard/instance_lock.h"
#include "service/account.h"
#include "text/catalogue.h"
#include "ui/boxes.h"
#include "ui/dispatch.h"
#include "ui/icon.h"
#include "ui/login_window.h"
#include "ui/main_window.h"
#include "update/updater.h"

namespace {

// What the folders below the windows may ask of them, in one place.
void install_window_actions() {
  guard::set_environment_box(&ui::show_owned_by_hidden_window);
  core::set_error_box(
      [](const std::string& title, const std::string& text) { ui::show_error(title, text); });
  core::set_connect_action(&ui::set_general_proxy);
  service::set_region_display([](const std::string& label_text) {
    ui::post_to_ui([label_text] { ui::set_region_text(label_text); });
  });
  update::set_update_ui({ui::ask_yes_no, ui::show_info, ui::show_error});
}

int main_linux(int argc, char** argv) {
  std::setlocale(LC_ALL, "");
  base::command_line.assign(argv, argv + argc);
  install_window_actions();

  // The state directory exists before anything else runs.
  try {
    base::init_paths();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  ui::check_icon_decoder();

  // As root, the program is replaced here by its relaunch as the desktop user.
  guard::auto_demotion(base::program_path(), base::command_line);
  guard::check_single_instance();
  // Only the instance holding the lock may judge the desktop proxy dead: a second start
  // must not switch off the proxy of the instance that runs.
  desktop::recover_dead_proxy();
  text::load_language();
  guard::check_environment();

  ui::build_login_window();
  base::SavedLogin saved;
  try {
    saved = base::read_saved_login();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  ui::set_login_code(saved.saved_uuid);

  std::optional<std::string> code;
  if (base::auto_login_applies(saved)) {
    ui::destroy_login_window();
    code = saved.saved_uuid;
  } else {
    code = ui::run_login_window(saved.auto_login_enabled);
  }
  if (!code) return 0;  // the login window was closed without a login
  ui::show_main_window(*code);
}

}  // namespace

int main(int argc, char** argv) { return main_linux(argc, argv); }
