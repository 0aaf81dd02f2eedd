// The bare window after one secret read through libsecret (the access code's entry, found by
// its attribute): the reference of the start from a code in an unlocked keyring.
#include <libsecret/secret.h>

#include <cstdio>

#include "bare_window.h"

int main(int argc, char** argv) {
  if (!bare_window::init(argc, argv)) return 1;
  SecretSchema schema{};  // the attribute list ends at the first unnamed one
  schema.name = "bench.keyring.window";
  schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
  schema.attributes[0] = {"verarovuv", SECRET_SCHEMA_ATTRIBUTE_STRING};
  GError* error = nullptr;
  gchar* secret =
      secret_password_lookup_sync(&schema, nullptr, &error, "verarovuv", "access-code", nullptr);
  if (!secret) {
    // Without the secret this would time a start that does less than the program's.
    std::fprintf(stderr, "no secret read: %s\n", error ? error->message : "no entry");
    return 1;
  }
  secret_password_free(secret);
  bare_window::run(argc > 1 ? argv[1] : "bare window");
  return 0;
}
