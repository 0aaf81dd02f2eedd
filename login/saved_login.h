// The saved login: the access code, in the desktop's keyring (or, where no keyring answers, in
// the state directory's file), and the auto-login marker in the state directory.
#pragma once

#include <cstddef>
#include <string>

namespace login {

// Why a code is saved but not taken: the login window says so, and the user types it again.
enum class SavedCodeProblem {
  none,
  locked,    // in a keyring that stayed locked (its unlock prompt dismissed or unanswered)
  not_text,  // the keyring's entry is not UTF-8 text
  too_long,  // longer than MAX_CODE_CHARS
};

struct SavedLogin {
  std::string saved_uuid;           // the trimmed saved code, empty when none is taken
  bool auto_login_enabled = false;  // AUTO_LOGIN_FILE exists
  SavedCodeProblem problem = SavedCodeProblem::none;
};

// The longest access code typed, stored or taken, in characters (code_length): the service
// gives out short ASCII codes; the bound keeps a pasted or stored megabyte out.
inline constexpr std::size_t MAX_CODE_CHARS = 4096;

// The shortest access code the login takes, in characters (code_length); auto-login applies
// only to a saved code of at least this length.
inline constexpr std::size_t MIN_CODE_CHARS = 6;

// The length of a code (UTF-8) as every bound on it counts it: in characters, as the login
// entry counts what it holds.
std::size_t code_length(const std::string& code);

// Whether the login takes code: MIN_CODE_CHARS to MAX_CODE_CHARS characters.
bool code_accepted(const std::string& code);

// Reads UUID_FILE, the presence of AUTO_LOGIN_FILE, then the keyring (desktop/keyring.h), which it
// opens for this start. A code longer than MAX_CODE_CHARS is not taken (too_long), nor is a
// keyring entry that is not UTF-8 (not_text); either stays where it is. With a reachable
// keyring a file's code is the saved one and is moved into the keyring; otherwise the
// keyring's entry is. An entry whose keyring stayed locked is kept for the next start
// (locked), and the file's code, if any, is taken meanwhile. Throws std::runtime_error with
// the reason when either file cannot be examined or the file's code is not text in the
// locale's encoding.
SavedLogin read_saved_login();

// Saves an accepted code and writes or removes the auto-login marker. The code goes into the
// start's keyring, and UUID_FILE is removed once the keyring confirmed it. Without a usable
// keyring it goes into UUID_FILE (in the locale's encoding, owner-only) with one line on
// standard error, except where the keyring holds an entry of ours that stayed locked: that
// entry is never replaced from the file, so the code is then used for this run only, and a
// line says so. Throws std::runtime_error with the reason on failure.
void save_login(const std::string& code, bool auto_login);

// Auto-login applies with the marker and a saved code the login takes (code_accepted).
bool auto_login_applies(const SavedLogin& saved);

}  // namespace login
