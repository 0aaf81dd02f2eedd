/*
 * Copies the variable's value, so a later change to the environment cannot invalidate what the
 * caller holds.
 */
#include "base/environment.h"

#include <glib.h>

namespace base {

std::optional<std::string> environment_value(const char* name) {
  const gchar* value = g_getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace base
