#include "desktop/keyring.h"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/build_settings.h"
#include "base/console.h"
#include "base/glib_error.h"
#include "base/library.h"
#include "base/paths.h"
#include "desktop/session_bus.h"

namespace desktop {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr const char SECRETS_NAME[] = "org.freedesktop.secrets";
// A call cancelled at its limit normally ends at once; one that does not is given up after this.
constexpr milliseconds CANCEL_GRACE{1000};

// libsecret is loaded only once a Secret Service owns its name: a start without one (a
// desktop without a keyring, a plain X session) would otherwise load it at exec for nothing. Loaded
// once and never unloaded: it registers types with GObject.
struct Secret {
  decltype(&secret_service_get_type) service_get_type;
  decltype(&secret_service_open) service_open;
  decltype(&secret_service_open_finish) service_open_finish;
  decltype(&secret_attributes_build) attributes_build;
  decltype(&secret_service_search) service_search;
  decltype(&secret_service_search_finish) service_search_finish;
  decltype(&secret_service_unlock) service_unlock;
  decltype(&secret_service_unlock_finish) service_unlock_finish;
  decltype(&secret_service_store) service_store;
  decltype(&secret_service_store_finish) service_store_finish;
  decltype(&secret_item_get_locked) item_get_locked;
  decltype(&secret_item_load_secret) item_load_secret;
  decltype(&secret_item_load_secret_finish) item_load_secret_finish;
  decltype(&secret_item_get_secret) item_get_secret;
  decltype(&secret_collection_for_alias) collection_for_alias;
  decltype(&secret_collection_for_alias_finish) collection_for_alias_finish;
  decltype(&secret_collection_get_locked) collection_get_locked;
  decltype(&secret_value_new) value_new;
  decltype(&secret_value_get) value_get;
  decltype(&secret_value_unref) value_unref;
};

Secret loaded_secret;
std::once_flag secret_ready;

constexpr const char LIBSECRET[] = "libsecret-1.so.0";

// The first start that finds a Secret Service loads it; a failed load is tried again by the
// next.
const Secret& secret() {
  std::call_once(secret_ready, [] {
    const base::Library library(LIBSECRET);
    Secret s{};
    library.find("secret_service_get_type", s.service_get_type);
    library.find("secret_service_open", s.service_open);
    library.find("secret_service_open_finish", s.service_open_finish);
    library.find("secret_attributes_build", s.attributes_build);
    library.find("secret_service_search", s.service_search);
    library.find("secret_service_search_finish", s.service_search_finish);
    library.find("secret_service_unlock", s.service_unlock);
    library.find("secret_service_unlock_finish", s.service_unlock_finish);
    library.find("secret_service_store", s.service_store);
    library.find("secret_service_store_finish", s.service_store_finish);
    library.find("secret_item_get_locked", s.item_get_locked);
    library.find("secret_item_load_secret", s.item_load_secret);
    library.find("secret_item_load_secret_finish", s.item_load_secret_finish);
    library.find("secret_item_get_secret", s.item_get_secret);
    library.find("secret_collection_for_alias", s.collection_for_alias);
    library.find("secret_collection_for_alias_finish", s.collection_for_alias_finish);
    library.find("secret_collection_get_locked", s.collection_get_locked);
    library.find("secret_value_new", s.value_new);
    library.find("secret_value_get", s.value_get);
    library.find("secret_value_unref", s.value_unref);
    loaded_secret = s;
  });
  return loaded_secret;
}

// Whether libsecret is loaded; why says why not.
bool secret_loaded(std::string& why) {
  try {
    secret();
    return true;
  } catch (const std::exception& e) {
    why = e.what();
    return false;
  }
}

const SecretSchema* code_schema() {
  static const SecretSchema schema = [] {
    SecretSchema s{};  // the attribute list ends at the first unnamed one
    s.name = base::APP_ID;
    s.flags = SECRET_SCHEMA_NONE;
    s.attributes[0] = {KEYRING_ATTRIBUTE, SECRET_SCHEMA_ATTRIBUTE_STRING};
    return s;
  }();
  return &schema;
}

// The start's Secret Service; null when it has none. Used from the UI thread only (the
// start and the login action), so it needs no lock.
SecretService* service = nullptr;
bool locked_code = false;
bool no_keyring_said = false;

// A GObject held where g_autoptr cannot go: a member.
template <typename T>
using Owned = std::unique_ptr<T, decltype(&g_object_unref)>;

// One asynchronous call's end. The callback owns a share of it, so an end that comes after
// the waiter gave up finds it still alive.
struct Slot {
  Owned<GAsyncResult> result{nullptr, g_object_unref};
};

struct Call {
  std::shared_ptr<Slot> slot = std::make_shared<Slot>();
  Owned<GCancellable> cancellable{g_cancellable_new(), g_object_unref};
  gpointer data() { return new std::shared_ptr<Slot>(slot); }
};

void on_ready(GObject*, GAsyncResult* result, gpointer data) {
  const std::unique_ptr<std::shared_ptr<Slot>> slot(static_cast<std::shared_ptr<Slot>*>(data));
  (*slot)->result.reset(G_ASYNC_RESULT(g_object_ref(result)));
}

gboolean cancel_call(gpointer cancellable) {
  g_cancellable_cancel(G_CANCELLABLE(cancellable));
  return G_SOURCE_REMOVE;
}

gboolean wake_up(gpointer) { return G_SOURCE_REMOVE; }

GSource* add_timer(GMainContext* context, milliseconds after, GSourceFunc run, gpointer data,
                   GDestroyNotify done) {
  GSource* timer = g_timeout_source_new(static_cast<guint>(after.count()));
  g_source_set_callback(timer, run, data, done);
  g_source_attach(timer, context);
  return timer;
}

void remove_timer(GSource* timer) {
  g_source_destroy(timer);
  g_source_unref(timer);
}

// Runs the thread's main context until the call ends, so that a window of this thread keeps
// drawing and taking input meanwhile. At the limit the call is cancelled; null when even its
// cancelled end has not come CANCEL_GRACE later.
GAsyncResult* wait_for(Call& call, milliseconds limit) {
  g_autoptr(GMainContext) context = g_main_context_ref_thread_default();
  limit = std::max(limit, milliseconds(0));
  GSource* cancel =
      add_timer(context, limit, cancel_call, g_object_ref(call.cancellable.get()), g_object_unref);
  GSource* last = add_timer(context, limit + CANCEL_GRACE, wake_up, nullptr, nullptr);
  const auto give_up = steady_clock::now() + limit + CANCEL_GRACE;
  while (!call.slot->result && steady_clock::now() < give_up)
    g_main_context_iteration(context, TRUE);
  remove_timer(cancel);
  remove_timer(last);
  return call.slot->result.get();
}

std::string given_up(const char* step) { return std::string("no answer to ") + step + " in time"; }

// The reason a step failed; a cancel is our own time limit running out.
std::string failure(GError*& error, const char* step) {
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    // GLib's text for a cancel says nothing of the time limit that caused it.
    base::take_error_message(error, "");
    return given_up(step);
  }
  return step + std::string(": ") + base::take_error_message(error, "failed");
}

// GLib's shared session connection, which libsecret uses too. It would end the process when
// the bus goes away; here that only ends the keyring's use.
GDBusConnection* connect(milliseconds limit, std::string& why) {
  Call call;
  g_bus_get(G_BUS_TYPE_SESSION, call.cancellable.get(), on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("the session bus");
    return nullptr;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_finish(result, &error);
  if (!bus) {
    why = failure(error, "the session bus");
    return nullptr;
  }
  g_dbus_connection_set_exit_on_close(bus, FALSE);
  return bus;
}

// Only a Secret Service that already runs counts; none is started on demand. In a GNOME
// session the desktop starts the keyring at login and unlocks it with the login password:
// that is the keyring users mean. One started here, where the session has none, would greet
// them at each start with a prompt to create a new keyring, for a program that keeps working
// without it; and on a bus where nobody answers such a prompt it only delays the start.
bool service_runs(GDBusConnection* bus, milliseconds limit, std::string& why) {
  Call call;
  g_dbus_connection_call(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                         "org.freedesktop.DBus", "NameHasOwner", g_variant_new("(s)", SECRETS_NAME),
                         G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable.get(),
                         on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("the session bus");
    return false;
  }
  GError* error = nullptr;
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(bus, result, &error);
  if (!reply) {
    why = failure(error, "the session bus");
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  if (!owned) why = std::string("nothing on the session bus owns ") + SECRETS_NAME;
  return owned;
}

SecretService* open_service(milliseconds limit, std::string& why) {
  Call call;
  // A service of its own for each start, not libsecret's process-wide one, which would keep
  // the first bus it met.
  secret().service_open(secret().service_get_type(), nullptr, SECRET_SERVICE_NONE,
                        call.cancellable.get(), on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("the Secret Service");
    return nullptr;
  }
  GError* error = nullptr;
  SecretService* opened = secret().service_open_finish(result, &error);
  if (!opened) why = failure(error, "the Secret Service");
  return opened;
}

GHashTable* code_attributes() {
  return secret().attributes_build(code_schema(), KEYRING_ATTRIBUTE, KEYRING_ATTRIBUTE_VALUE,
                                   nullptr);
}

// The stored entry, locked or not; null with why empty when there is none. Searched by our
// attribute alone: a locked keyring hides the schema's name that the store adds, so a search
// with the schema finds nothing there.
SecretItem* find_entry(milliseconds limit, std::string& why) {
  Call call;
  g_autoptr(GHashTable) attributes = code_attributes();
  secret().service_search(service, nullptr, attributes, SECRET_SEARCH_NONE, call.cancellable.get(),
                          on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("a search of the keyring");
    return nullptr;
  }
  GError* error = nullptr;
  GList* items = secret().service_search_finish(service, result, &error);
  if (error) {
    why = failure(error, "a search of the keyring");
    return nullptr;
  }
  SecretItem* item = items ? static_cast<SecretItem*>(g_object_ref(items->data)) : nullptr;
  g_list_free_full(items, g_object_unref);
  return item;
}

// Unlocks object (an item or a collection) through the desktop's prompt.
bool unlock(gpointer object, std::string& why) {
  Call call;
  GList one = {object, nullptr, nullptr};
  secret().service_unlock(service, &one, call.cancellable.get(), on_ready, call.data());
  GAsyncResult* result = wait_for(call, KEYRING_PROMPT_TIMEOUT);
  if (!result) {
    why = given_up("the unlock prompt");
    return false;
  }
  GError* error = nullptr;
  const gint unlocked = secret().service_unlock_finish(service, result, nullptr, &error);
  if (error) {
    why = failure(error, "the unlock prompt");
    return false;
  }
  if (unlocked == 0) why = "the keyring stayed locked (its unlock prompt was dismissed)";
  return unlocked > 0;
}

// The entry's secret, as stored: its reader judges whether it is a code.
bool load_code(SecretItem* item, milliseconds limit, std::optional<std::string>& code,
               std::string& why) {
  Call call;
  secret().item_load_secret(item, call.cancellable.get(), on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("a read of the keyring");
    return false;
  }
  GError* error = nullptr;
  if (!secret().item_load_secret_finish(item, result, &error)) {
    why = failure(error, "a read of the keyring");
    return false;
  }
  if (SecretValue* value = secret().item_get_secret(item)) {
    gsize size = 0;
    const gchar* bytes = secret().value_get(value, &size);
    code = std::string(bytes, size);
    secret().value_unref(value);
  }
  return true;
}

// The default collection; null with why empty when there is none yet.
SecretCollection* default_collection(milliseconds limit, std::string& why) {
  Call call;
  secret().collection_for_alias(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                call.cancellable.get(), on_ready, call.data());
  GAsyncResult* result = wait_for(call, limit);
  if (!result) {
    why = given_up("the keyring");
    return nullptr;
  }
  GError* error = nullptr;
  SecretCollection* collection = secret().collection_for_alias_finish(result, &error);
  if (error) why = failure(error, "the keyring");
  return collection;
}

void forget_service() { g_clear_object(&service); }

milliseconds left_until(steady_clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
}

}  // namespace

KeyringRead keyring_open_and_read() {
  forget_service();
  locked_code = false;
  no_keyring_said = false;
  KeyringRead read;
  if (!session_bus_address()) {
    read.why = "no session bus";
    return read;
  }
  // One limit for the service's answers together; time spent at a prompt does not count.
  auto deadline = steady_clock::now() + KEYRING_TIMEOUT;
  g_autoptr(GDBusConnection) bus = connect(left_until(deadline), read.why);
  if (!bus || !service_runs(bus, left_until(deadline), read.why) || !secret_loaded(read.why))
    return read;
  service = open_service(left_until(deadline), read.why);
  if (!service) return read;

  g_autoptr(SecretItem) item = find_entry(left_until(deadline), read.why);
  if (item && secret().item_get_locked(item)) {
    if (!unlock(item, read.why)) {
      // The entry stays as it is for the next start; the login may still store into the
      // keyring, behind a prompt of its own.
      read.locked = locked_code = true;
      read.reachable = true;
      return read;
    }
    deadline = steady_clock::now() + KEYRING_TIMEOUT;
  }
  if ((!item && !read.why.empty()) ||
      (item && !load_code(item, left_until(deadline), read.code, read.why))) {
    forget_service();
    return read;
  }
  read.reachable = true;
  return read;
}

bool keyring_usable() { return service != nullptr; }

bool keyring_holds_locked_code() { return locked_code; }

bool keyring_store(const std::string& code, std::string& why) {
  if (!service) {
    why = "no keyring";
    return false;
  }
  // A call to a service that went away since the start would have the bus start a new one,
  // which greets the user with a prompt to create a keyring and outlives the program.
  if (!service_runs(g_dbus_proxy_get_connection(G_DBUS_PROXY(service)), KEYRING_TIMEOUT, why)) {
    forget_service();
    return false;
  }
  g_autoptr(SecretCollection) collection = default_collection(KEYRING_TIMEOUT, why);
  if (!collection && !why.empty()) {
    forget_service();
    return false;
  }
  // A locked collection is unlocked through the desktop's prompt first: the service refuses
  // to store into it. A missing one is made by the store, behind a prompt of its own.
  if (collection && secret().collection_get_locked(collection) && !unlock(collection, why)) {
    forget_service();
    return false;
  }
  const milliseconds limit = collection ? KEYRING_TIMEOUT : KEYRING_PROMPT_TIMEOUT;

  Call call;
  g_autoptr(GHashTable) attributes = code_attributes();
  SecretValue* value =
      secret().value_new(code.data(), static_cast<gssize>(code.size()), "text/plain");
  secret().service_store(service, code_schema(), attributes, SECRET_COLLECTION_DEFAULT,
                         KEYRING_LABEL, value, call.cancellable.get(), on_ready, call.data());
  secret().value_unref(value);
  GAsyncResult* result = wait_for(call, limit);
  GError* error = nullptr;
  if (!result)
    why = given_up("a store into the keyring");
  else if (!secret().service_store_finish(service, result, &error))
    why = failure(error, "a store into the keyring");
  else
    return true;
  forget_service();
  return false;
}

void say_no_keyring(const std::string& why) {
  if (no_keyring_said) return;
  no_keyring_said = true;
  base::write_line(
      "Keyring unavailable (" + why + "): the access code is kept in " + base::UUID_FILE,
      base::Console::err);
}

}  // namespace desktop
