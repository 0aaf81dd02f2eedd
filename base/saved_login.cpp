#include "base/saved_login.h"

#include <glib.h>
#include <glibmm/convert.h>

#include <filesystem>
#include <stdexcept>

#include "base/constants.h"
#include "base/files.h"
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
    throw std::runtime_error(path + " is not valid text: " + e.what().raw());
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

}  // namespace

SavedLogin read_saved_login() {
  SavedLogin saved;
  if (exists_or_throw(UUID_FILE) && !too_large_for_a_code(UUID_FILE))
    saved.saved_uuid = trim(read_locale_text(UUID_FILE));
  saved.auto_login_enabled = exists_or_throw(AUTO_LOGIN_FILE);
  return saved;
}

void save_login(const std::string& code, bool auto_login) {
  std::string stored;
  try {
    stored = Glib::locale_from_utf8(code);
  } catch (const Glib::Error& e) {
    throw std::runtime_error(e.what().raw());  // glibmm's errors are not std::exceptions
  }
  write_whole_file(UUID_FILE, stored, 0600);
  if (auto_login)
    write_whole_file(AUTO_LOGIN_FILE, "1", 0666);
  else
    remove_if_present(AUTO_LOGIN_FILE);
}

bool auto_login_applies(const SavedLogin& saved) {
  return saved.auto_login_enabled && char_count(saved.saved_uuid) > 5;
}

}  // namespace base
