#include "ui/icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gdkmm/pixbufloader.h>
#include <gtkmm/window.h>

#include <cstring>

#include "base/files.h"
#include "base/paths.h"

namespace ui {

namespace {
// Written once by check_icon_decoder before any window exists; read on the UI thread.
bool icon_decoder_available = false;
}  // namespace

void check_icon_decoder() {
  GSList* formats = gdk_pixbuf_get_formats();
  bool found = false;
  for (GSList* f = formats; f && !found; f = f->next) {
    gchar* name = gdk_pixbuf_format_get_name(static_cast<GdkPixbufFormat*>(f->data));
    found = name && std::strcmp(name, "ico") == 0;
    g_free(name);  // a copy is handed over with each call
  }
  g_slist_free(formats);
  icon_decoder_available = found;
}

void apply_icon(Gtk::Window& w) {
  if (!icon_decoder_available) return;
  std::string bytes;
  try {
    bytes = base::read_whole_file(base::resource_path("favicon.ico"));
  } catch (const std::exception&) {
    return;  // a missing icon file leaves the toolkit's default icon
  }
  try {
    // Naming the format skips content sniffing, which would start GIO's type machinery.
    auto loader = Gdk::PixbufLoader::create("ico");
    loader->write(reinterpret_cast<const guint8*>(bytes.data()), bytes.size());
    loader->close();
    auto icon = loader->get_pixbuf();
    if (!icon) return;
    w.set_icon(icon);
    Gtk::Window::set_default_icon(icon);
  } catch (...) {
    // A broken icon file leaves the toolkit's default icon.
  }
}

}  // namespace ui
