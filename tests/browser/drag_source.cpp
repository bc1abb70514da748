// morvek-drag-source: another X client for the window test.
//
//   morvek-drag-source --drag FILE   a small window at the top left of the screen whose
//                                    whole area drags FILE as a text/uri-list; prints
//                                    "ready" once it is shown, and "sent" each time the
//                                    drop target took the data
//   morvek-drag-source --shot PNG    saves the whole screen as PNG and exits
#include <gtk/gtk.h>
#include <cstdio>
#include <cstring>

namespace {

gchar* file_uri = nullptr;

void on_drag_data_get(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint,
                      gpointer) {
  gchar* uris[] = {file_uri, nullptr};
  gtk_selection_data_set_uris(data, uris);
  printf("sent\n");
  fflush(stdout);
}

// The window is on the screen: a press on it now starts the drag.
gboolean announce(GtkWidget*, GdkEvent*, gpointer) {
  printf("ready\n");
  fflush(stdout);
  return FALSE;
}

GdkPixbuf* screen_pixels() {
  GdkWindow* root = gdk_get_default_root_window();
  return gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root),
                                    gdk_window_get_height(root));
}

int shot(const char* png) {
  GdkPixbuf* pixels = screen_pixels();
  if (!pixels) return 1;
  const gboolean saved = gdk_pixbuf_save(pixels, png, "png", nullptr, nullptr);
  g_object_unref(pixels);
  return saved ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "usage: morvek-drag-source --drag FILE | --shot PNG (needs a display)\n");
    return 2;
  }
  if (strcmp(argv[1], "--shot") == 0) return shot(argv[2]);
  if (strcmp(argv[1], "--drag") != 0) return 2;

  file_uri = g_filename_to_uri(argv[2], nullptr, nullptr);
  if (!file_uri) return 2;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_move(GTK_WINDOW(window), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(area), gtk_label_new("arrastrar"));
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target = {const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-get", G_CALLBACK(on_drag_data_get), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(announce), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
