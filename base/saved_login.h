// The saved login: the access code, in the desktop's keyring (or, where no keyring answers, in
// the state directory's file), and the auto-login marker in the state directory.
#pragma once

#include <cstddef>
#include <string>

namespace base {

struct SavedLogin {
  std::string saved_uuid;           // the trimmed saved code, empty when none is saved
  bool auto_login_enabled = false;  // AUTO_LOGIN_FILE exists
};

// The longest access code kept or accepted, in bytes of the saved file; the login entry holds
// as many characters, the same for the ASCII codes the service gives out.
inline constexpr std::size_t MAX_CODE_BYTES = 4096;

// Reads UUID_FILE, the presence of AUTO_LOGIN_FILE, then the keyring (keyring.h), which it
// opens for this start. A file longer than MAX_CODE_BYTES counts as no saved code, and so does
// a keyring entry as long. With a reachable keyring a file's code is the saved one and is moved
// into the keyring; otherwise the keyring's entry is. Without a keyring, the file's code, and
// one line on standard error. Throws std::runtime_error with the reason when either file
// cannot be examined or the file's code is not text in the locale's encoding.
SavedLogin read_saved_login();

// Saves an accepted code and writes or removes the auto-login marker. The code goes into the
// start's keyring, and UUID_FILE is removed once the keyring confirmed it; without a usable
// keyring it goes into UUID_FILE (in the locale's encoding, owner-only). Throws
// std::runtime_error with the reason on failure.
void save_login(const std::string& code, bool auto_login);

// Auto-login applies with the marker and a saved code of at least 6 characters.
bool auto_login_applies(const SavedLogin& saved);

}  // namespace base
