// The access code in the desktop's keyring, through the Secret Service (libsecret).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace desktop {

// The entry's schema is named by the application id; this attribute, with this value, tells
// it apart (`secret-tool lookup verarovuv access-code`).
inline constexpr const char KEYRING_ATTRIBUTE[] = "verarovuv";
inline constexpr const char KEYRING_ATTRIBUTE_VALUE[] = "access-code";
// What GNOME's Passwords and Keys shows for the entry.
inline constexpr const char KEYRING_LABEL[] = "Tarnel VPN access code";

// How long the keyring may take to answer (reaching it, a search, a read, a store) before it
// counts as absent for the rest of the start.
inline constexpr std::chrono::milliseconds KEYRING_TIMEOUT{5000};
// How long the desktop's unlock (or new keyring) prompt may stay open. The user types a
// password there, which takes longer than a service's answer; but while it is open at the start
// no window of ours is up, so one left unanswered (the user away, or not knowing why it came)
// must not keep them from signing in for long. Past it the prompt is dismissed.
inline constexpr std::chrono::milliseconds KEYRING_PROMPT_TIMEOUT{60000};

// What the keyring said about the access code.
struct KeyringRead {
  bool reachable = false;           // false: no keyring for this start; why says why
  bool locked = false;              // an entry is stored, its keyring stayed locked; why says why
  std::optional<std::string> code;  // the stored secret's bytes, none when none is stored
  std::string why;
};

// Connects to the session bus's Secret Service for this start (forgetting an earlier one)
// and looks the code up; an entry in a locked keyring is unlocked through the desktop's
// prompt. Not reachable when there is no session bus, nothing owns the service's name, it
// answers with an error or does not answer within KEYRING_TIMEOUT. A prompt dismissed or left
// open past KEYRING_PROMPT_TIMEOUT gives locked, and the keyring stays usable for a store.
// Runs the calling thread's main context while it waits, so a window of that thread stays live.
KeyringRead keyring_open_and_read();

// Whether the start's keyring is still usable (it answered and has not failed since).
bool keyring_usable();

// Whether the start found an entry of ours in a keyring that stayed locked.
bool keyring_holds_locked_code();

// Stores code in the default collection, replacing the entry. True once the keyring has
// confirmed the store; on false, why says why and the keyring is not used again in this start.
// A service that is no longer on the bus is not started again for it.
bool keyring_store(const std::string& code, std::string& why);

// Prints, once per start, the line that the code is kept in the state directory's file: said
// when the file is written.
void say_no_keyring(const std::string& why);

}  // namespace desktop
