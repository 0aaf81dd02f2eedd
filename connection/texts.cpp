// The texts of the connection's boxes: what failed, and what the user can do about it.
#include "base/utf8.h"
#include "connection/internal.h"
#include "text/catalogue.h"

namespace connection {

namespace {

// A box's text: its catalogue key, and the words when the catalogue lacks the key.
struct BoxText {
  // An exact catalogue entry name: failure_text both looks it up and compares the answer with it,
  // so a misspelt key quietly shows the fallback.
  const char* key;
  // Holds "{failure}" in each text below, so failure_text can fill it in without the catalogue's
  // help.
  const char* fallback;
};

constexpr BoxText PROXY_ON_FAILED{
    "proxy_setup_failed",
    "The VPN core is running, but the system proxy could not be set:\n{failure}\nSet the proxy "
    "by hand: HTTP and HTTPS 127.0.0.1 port 1080, SOCKS 127.0.0.1 port 10809."};

// The command here only reads the proxy mode, because this run has nothing of its own to undo;
// PROXY_OFF_FAILED gives the one that sets it.
constexpr BoxText PROXY_MAYBE_ON{
    "proxy_off_failed_never_on",
    "The system proxy could not be switched off:\n{failure}\nTarnel VPN did not switch it on "
    "this time, but it may still be on from before. To check, open Settings → Network → "
    "Network Proxy, or run: gsettings get org.gnome.system.proxy mode"};

constexpr BoxText PROXY_OFF_FAILED{
    "proxy_off_failed",
    "The VPN core is stopped, but the system proxy could not be switched off:\n{failure}\nUntil "
    "it is off, connections through the proxy fail. Switch it off by hand: Settings → Network "
    "→ Network Proxy → Disabled, or run: gsettings set org.gnome.system.proxy mode none"};

constexpr BoxText ACCOUNT_UNREACHABLE{
    "account_unreachable",
    "The account server cannot be reached, so the connection settings are not ready "
    "yet:\n{failure}\nTarnel VPN keeps trying; press Connect again in a moment."};

constexpr BoxText SWITCH_FAILED{
    "switch_failed", "The VPN could not be switched:\n{failure}\nPlease try again in a moment."};

constexpr BoxText AUTOSTART_FAILED{"autostart_failed",
                                   "The start at login could not be changed:\n{failure}"};

// The text with "{failure}" filled in.
std::string failure_text(const BoxText& box, const std::string& failures) {
  std::string text = text::get_message(box.key);
  // An answer equal to the key counts as a missing entry, so the user reads the fallback's
  // sentence and not a bare key.
  if (text == box.key) text = box.fallback;
  // A translation that lost its placeholder still says what failed.
  if (text.find("{failure}") == std::string::npos) return text + "\n" + failures;
  // The name is passed without braces. With the failure "timeout", the fallback of SWITCH_FAILED
  // has "timeout" on its second line, between the two sentences.
  return text::fill(text, "failure", failures);
}

}  // namespace

std::string proxy_on_failure_text(const std::string& failures) {
  return failure_text(PROXY_ON_FAILED, failures);
}

std::string proxy_maybe_on_failure_text(const std::string& failures) {
  return failure_text(PROXY_MAYBE_ON, failures);
}

std::string proxy_off_failure_text(const std::string& failures) {
  return failure_text(PROXY_OFF_FAILED, failures);
}

namespace internal {

std::string switch_failure_text(const std::string& failure) {
  return failure_text(SWITCH_FAILED, failure);
}

std::string autostart_failure_text(const std::string& failure) {
  return failure_text(AUTOSTART_FAILED, failure);
}

// Puts each failure on its own line, since the box texts have a single "{failure}" place for all
// of them.
std::string failures_of(const desktop::SwitchOutcome& outcome) {
  return base::join(outcome.failures(), "\n");
}

// Claims that the core is stopped and the proxy is still on only if ever_switched_on() says so;
// otherwise the user is told to check a setting that may date from before.
std::string switch_off_failure_text(const std::string& failures) {
  return ever_switched_on() ? proxy_off_failure_text(failures)
                            : proxy_maybe_on_failure_text(failures);
}

std::string no_configuration_text(const WokenLookup& woken) {
  // Only a finished lookup that carries a failure gets past this line, which is what makes the
  // dereference below valid. A lookup still going, or finished without a failure, reads as
  // settings in preparation.
  if (!woken.finished || !woken.failure) return text::get_message("config_preparing");
  return failure_text(ACCOUNT_UNREACHABLE, *woken.failure);
}

}  // namespace internal

}  // namespace connection
