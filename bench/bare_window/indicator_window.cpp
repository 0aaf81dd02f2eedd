// The bare window with one status indicator (libayatana-appindicator3) and a menu of four
// items: the reference of the idle memory with the indicator shown.
#include <libayatana-appindicator/app-indicator.h>

#include "bare_window.h"

int main(int argc, char** argv) {
  if (!bare_window::init(argc, argv)) return 1;
  GtkWidget* menu = gtk_menu_new();
  for (const char* label : {"Connect", "Disconnect", "Show window", "Quit"})
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_menu_item_new_with_label(label));
  gtk_widget_show_all(menu);
  AppIndicator* indicator = app_indicator_new("bench-indicator-window", "network-vpn-symbolic",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  app_indicator_set_title(indicator, "bench indicator");
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  bare_window::run(argc > 1 ? argv[1] : "bare window");
  g_object_unref(indicator);
  return 0;
}
