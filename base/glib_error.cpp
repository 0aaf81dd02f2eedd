/*
 * Both throwing helpers end in std::runtime_error; throw_error goes through take_error_message, so
 * the GError is freed before the exception leaves.
 */
#include "base/glib_error.h"

#include <stdexcept>

namespace base {

std::string take_error_message(GError*& error, const std::string& fallback) {
  // Copied before g_clear_error frees the text; that call accepts a null error too.
  std::string message = error && error->message ? error->message : fallback;
  g_clear_error(&error);
  return message;
}

void throw_error(GError*& error, const std::string& fallback) {
  throw std::runtime_error(take_error_message(error, fallback));
}

void rethrow(const Glib::Error& error, const std::string& context) {
  const std::string message = error.what().raw();
  throw std::runtime_error(context.empty() ? message : context + ": " + message);
}

}  // namespace base
