#include "base/saved_login.h"

#include <glib.h>
#include <glibmm/convert.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/console.h"
#include "base/files.h"
#include "base/glib_error.h"
#include "base/keyring.h"
#include "base/paths.h"
#include "base/utf8.h"

namespace base {

namespace {

bool exists_or_throw(const std::string& path) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return present;
}

std::string read_locale_text(const std::string& path) {
  const std::string bytes = read_whole_file(path);
  // The code is stored in the locale's encoding; carry it as UTF-8 inside the program.
  std::string text;
  try {
    text = Glib::locale_to_utf8(bytes);
  } catch (const Glib::Error& e) {
    rethrow(e, path + " is not valid text");
  }
  if (text.find('\0') != std::string::npos)
    throw std::runtime_error(path + " is not valid text: it holds a NUL character");
  return text;
}

// A file this large holds no code anyone typed; it is neither read nor shown nor sent.
bool too_large_for_a_code(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return size > MAX_CODE_BYTES;
}

// The file's code is moved into the keyring; the file goes only once the keyring confirmed
// the store, so a failure anywhere leaves the code where it was.
void move_into_keyring(const std::string& code) {
  std::string why;
  if (!keyring_store(code, why)) {
    say_no_keyring(why);
    return;
  }
  try {
    remove_if_present(UUID_FILE);
  } catch (const std::runtime_error& e) {
    // The keyring holds the code and the start goes on; the next start tries again.
    write_line(e.what(), Console::err);
  }
}

}  // namespace

SavedLogin read_saved_login() {
  SavedLogin saved;
  std::optional<std::string> file_code;
  if (exists_or_throw(UUID_FILE) && !too_large_for_a_code(UUID_FILE))
    file_code = trim(read_locale_text(UUID_FILE));
  saved.auto_login_enabled = exists_or_throw(AUTO_LOGIN_FILE);

  const KeyringRead keyring = keyring_open_and_read();
  if (!keyring.reachable) {
    say_no_keyring(keyring.why);
    saved.saved_uuid = file_code.value_or("");
  } else if (file_code && !file_code->empty()) {
    // A file beside a reachable keyring was left by an earlier version or by a start that
    // found no keyring: either way it holds the newest accepted code.
    saved.saved_uuid = *file_code;
    move_into_keyring(*file_code);
  } else if (keyring.code && keyring.code->size() <= MAX_CODE_BYTES) {
    saved.saved_uuid = trim(*keyring.code);
  }
  return saved;
}

void save_login(const std::string& code, bool auto_login) {
  std::string why;
  if (keyring_usable() && keyring_store(code, why)) {
    remove_if_present(UUID_FILE);
  } else {
    if (!why.empty()) say_no_keyring(why);
    std::string stored;
    try {
      stored = Glib::locale_from_utf8(code);
    } catch (const Glib::Error& e) {
      rethrow(e);
    }
    write_whole_file(UUID_FILE, stored, 0600);
  }
  if (auto_login)
    write_whole_file(AUTO_LOGIN_FILE, "1", 0666);
  else
    remove_if_present(AUTO_LOGIN_FILE);
}

bool auto_login_applies(const SavedLogin& saved) {
  return saved.auto_login_enabled && char_count(saved.saved_uuid) > 5;
}

}  // namespace base
