#include "app/startup.h"

#include <glib.h>

#include <filesystem>
#include <stdexcept>

#include "app/constants.h"

namespace app {

std::string trim(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

std::size_t char_count(const std::string& utf8) {
  return g_utf8_strlen(utf8.c_str(), static_cast<gssize>(utf8.size()));
}

namespace {

bool exists_or_throw(const std::string& path) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return present;
}

std::string read_locale_text(const std::string& path) {
  GError* error = nullptr;
  gchar* bytes = nullptr;
  gsize length = 0;
  // GLib's message names the file and the reason (a directory, no permission, ...).
  if (!g_file_get_contents(path.c_str(), &bytes, &length, &error)) {
    std::string reason = error ? error->message : "cannot read " + path;
    g_clear_error(&error);
    throw std::runtime_error(reason);
  }
  // The code is stored in the locale's encoding; carry it as UTF-8 inside the program.
  gsize written = 0;
  gchar* utf8 = g_locale_to_utf8(bytes, static_cast<gssize>(length), nullptr, &written, &error);
  g_free(bytes);
  if (!utf8) {
    std::string reason = error ? error->message : "invalid text";
    g_clear_error(&error);
    throw std::runtime_error(path + " is not valid text: " + reason);
  }
  std::string text(utf8, written);
  g_free(utf8);
  if (text.find('\0') != std::string::npos)
    throw std::runtime_error(path + " is not valid text: it holds a NUL character");
  return text;
}

}  // namespace

SavedLogin read_saved_login() {
  SavedLogin saved;
  if (exists_or_throw(UUID_FILE)) saved.saved_uuid = trim(read_locale_text(UUID_FILE));
  saved.auto_login_enabled = exists_or_throw(AUTO_LOGIN_FILE);
  return saved;
}

bool auto_login_applies(const SavedLogin& saved) {
  return saved.auto_login_enabled && char_count(saved.saved_uuid) > 5;
}

}  // namespace app
