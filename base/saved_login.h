// The saved login: the access code and the auto-login marker in the state directory.
#pragma once

#include <cstddef>
#include <string>

namespace base {

struct SavedLogin {
  std::string saved_uuid;           // trimmed content of UUID_FILE, empty when absent
  bool auto_login_enabled = false;  // AUTO_LOGIN_FILE exists
};

// The longest access code kept or accepted, in bytes of the saved file; the login entry holds
// as many characters, the same for the ASCII codes the service gives out.
inline constexpr std::size_t MAX_CODE_BYTES = 4096;

// Reads UUID_FILE and the presence of AUTO_LOGIN_FILE; a file longer than MAX_CODE_BYTES
// counts as no saved code. Throws std::runtime_error with
// the reason when either cannot be examined or the code is not text in the locale's encoding.
SavedLogin read_saved_login();

// Saves an accepted code (UTF-8, stored in the locale's encoding, owner-only) and writes or
// removes the auto-login marker. Throws std::runtime_error with the reason on failure.
void save_login(const std::string& code, bool auto_login);

// Auto-login applies with the marker and a saved code of at least 6 characters.
bool auto_login_applies(const SavedLogin& saved);

}  // namespace base
