#include "login/saved_login.h"

#include <glib.h>
#include <glibmm/convert.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/console.h"
#include "base/files.h"
#include "base/glib_error.h"
#include "base/paths.h"
#include "base/utf8.h"
#include "desktop/keyring.h"

namespace login {

namespace {

bool exists_or_throw(const std::string& path) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return present;
}

std::string read_locale_text(const std::string& path) {
  const std::string bytes = base::read_whole_file(path);
  // The code is stored in the locale's encoding; carry it as UTF-8 inside the program.
  std::string text;
  try {
    text = Glib::locale_to_utf8(bytes);
  } catch (const Glib::Error& e) {
    base::rethrow(e, path + " is not valid text");
  }
  if (text.find('\0') != std::string::npos)
    throw std::runtime_error(path + " is not valid text: it holds a NUL character");
  return text;
}

// A file this large holds no code within the limit in any encoding (at most 4 bytes a
// character); it is not read into memory.
bool too_large_for_a_code(const std::string& path) {
  constexpr std::size_t MOST_BYTES_PER_CHAR = 4;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot examine " + path + ": " + ec.message());
  return size > MAX_CODE_CHARS * MOST_BYTES_PER_CHAR;
}

// A stored code as the start takes it, or the reason it cannot be taken.
struct Stored {
  std::string code;
  SavedCodeProblem problem = SavedCodeProblem::none;
};

Stored judged(const std::string& text) {
  Stored stored;
  stored.code = base::trim(text);
  if (code_length(stored.code) > MAX_CODE_CHARS) stored = {"", SavedCodeProblem::too_long};
  return stored;
}

std::optional<Stored> read_file_code() {
  if (!exists_or_throw(base::UUID_FILE)) return std::nullopt;
  if (too_large_for_a_code(base::UUID_FILE)) return Stored{"", SavedCodeProblem::too_long};
  return judged(read_locale_text(base::UUID_FILE));
}

// The keyring's secret is bytes: only UTF-8 text without NUL is a code that can be sent.
Stored keyring_code(const std::string& secret) {
  if (!g_utf8_validate_len(secret.data(), secret.size(), nullptr))
    return {"", SavedCodeProblem::not_text};
  return judged(secret);
}

// The file's code is moved into the keyring; the file goes only once the keyring confirmed
// the store, so a failure anywhere leaves the code where it was.
void move_into_keyring(const std::string& code) {
  std::string why;
  // Not stored: the file keeps the code and the next start tries again, so there is nothing
  // new to tell.
  if (!desktop::keyring_store(code, why)) return;
  try {
    base::remove_if_present(base::UUID_FILE);
  } catch (const std::runtime_error& e) {
    // The keyring holds the code and the start goes on; the next start tries again.
    base::write_line(e.what(), base::Console::err);
  }
}

// Why the start found no keyring, for the line said when the file is written.
// Used from the UI thread only, as the keyring's own state.
std::string no_keyring_why;

}  // namespace

std::size_t code_length(const std::string& code) { return base::char_count(code); }

bool code_accepted(const std::string& code) {
  const std::size_t length = code_length(code);
  return length >= MIN_CODE_CHARS && length <= MAX_CODE_CHARS;
}

SavedLogin read_saved_login() {
  SavedLogin saved;
  const std::optional<Stored> file = read_file_code();
  saved.auto_login_enabled = exists_or_throw(base::AUTO_LOGIN_FILE);

  const desktop::KeyringRead keyring = desktop::keyring_open_and_read();
  no_keyring_why = keyring.why;
  Stored taken;
  if (file && !file->code.empty()) {
    // A file beside a reachable keyring was left by an earlier version or by a start that
    // found no keyring: either way it holds the newest accepted code. Beside a locked entry
    // it is taken as it is, and the entry stays for the next start.
    taken = *file;
    if (keyring.reachable && !keyring.locked) move_into_keyring(taken.code);
  } else if (keyring.locked) {
    taken.problem = SavedCodeProblem::locked;
  } else if (keyring.reachable && keyring.code) {
    taken = keyring_code(*keyring.code);
  } else if (file) {
    taken = *file;  // no code in it, and perhaps the reason why
  }
  saved.saved_uuid = taken.code;
  saved.problem = taken.problem;
  return saved;
}

void save_login(const std::string& code, bool auto_login) {
  std::string why;
  const bool stored = desktop::keyring_usable() && desktop::keyring_store(code, why);
  if (why.empty()) why = no_keyring_why;
  if (stored) {
    base::remove_if_present(base::UUID_FILE);
  } else if (desktop::keyring_holds_locked_code()) {
    // A file beside the entry would replace it once the keyring is unlocked.
    base::write_line("Keyring locked (" + why +
                         "): the access code is not saved; the keyring keeps the saved one",
                     base::Console::err);
  } else {
    std::string text;
    try {
      text = Glib::locale_from_utf8(code);
    } catch (const Glib::Error& e) {
      base::rethrow(e);
    }
    base::write_whole_file(base::UUID_FILE, text, 0600);
    desktop::say_no_keyring(why);
  }
  if (auto_login)
    base::write_whole_file(base::AUTO_LOGIN_FILE, "1", 0666);
  else
    base::remove_if_present(base::AUTO_LOGIN_FILE);
}

bool auto_login_applies(const SavedLogin& saved) {
  return saved.auto_login_enabled && code_accepted(saved.saved_uuid);
}

}  // namespace login
