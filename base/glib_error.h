// GLib's errors as this program's: a GError's message taken (and the error freed), and
// glibmm's Glib::Error, which is not a std::exception, turned into a std::runtime_error.
#pragma once

#include <glib.h>
#include <glibmm/error.h>

#include <string>

namespace base {

// The error's message (fallback when there is none); frees the error and clears the pointer.
std::string take_error_message(GError*& error, const std::string& fallback);

// Throws std::runtime_error with the error's message (or fallback), after freeing it.
[[noreturn]] void throw_error(GError*& error, const std::string& fallback);

// Throws std::runtime_error with the error's message, after "context: " when context is not
// empty. For code that catches a Glib::Error where callers expect std::exceptions.
[[noreturn]] void rethrow(const Glib::Error& error, const std::string& context = "");

}  // namespace base
