// morvek-drag-source: another X client for the window test.
//
//   morvek-drag-source --drag FILE   a small window at the top left of the screen whose
//                                    whole area drags FILE as a text/uri-list; prints
//                                    "ready" once it is shown, and "sent" each time the
//                                    drop target took the data
//   morvek-drag-source --shot PNG    saves the whole screen as PNG and exits
//   morvek-drag-source --count RRGGBB
//                                    prints how many pixels of the screen have that colour
//                                    (a card's background tells that the card shows)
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

gboolean announce(gpointer) {
  printf("ready\n");
  fflush(stdout);
  return G_SOURCE_REMOVE;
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

int count(const char* hex) {
  unsigned colour = 0;
  if (strlen(hex) != 6 || sscanf(hex, "%6x", &colour) != 1) return 2;
  GdkPixbuf* pixels = screen_pixels();
  if (!pixels) return 1;
  if (gdk_pixbuf_get_bits_per_sample(pixels) != 8) {
    g_object_unref(pixels);
    return 1;
  }
  const guchar want[3] = {guchar(colour >> 16), guchar(colour >> 8), guchar(colour)};
  const int width = gdk_pixbuf_get_width(pixels);
  const int height = gdk_pixbuf_get_height(pixels);
  const size_t stride = gdk_pixbuf_get_rowstride(pixels);
  const size_t channels = gdk_pixbuf_get_n_channels(pixels);
  const guchar* data = gdk_pixbuf_read_pixels(pixels);
  long matches = 0;
  for (int y = 0; y < height; y++) {
    for (int x = 0; x < width; x++) {
      if (memcmp(data + size_t(y) * stride + size_t(x) * channels, want, 3) == 0) matches++;
    }
  }
  g_object_unref(pixels);
  printf("%ld\n", matches);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3 || !gtk_init_check(&argc, &argv)) {
    fprintf(stderr, "usage: morvek-drag-source --drag FILE | --shot PNG | --count RRGGBB (needs a display)\n");
    return 2;
  }
  if (strcmp(argv[1], "--shot") == 0) return shot(argv[2]);
  if (strcmp(argv[1], "--count") == 0) return count(argv[2]);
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
  gtk_widget_show_all(window);
  g_timeout_add(300, announce, nullptr);
  gtk_main();
  return 0;
}
