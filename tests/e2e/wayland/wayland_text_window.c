/* A GTK3 text window for tests, natively on Wayland (GDK_BACKEND=wayland) or under Xwayland: it
 * writes its whole text to the file named by its first argument each time the text changes,
 * appends "in MS" or "out MS" (the monotonic clock in milliseconds) to the file named by its
 * optional second argument each time it gains or loses the keyboard focus, and prints "mapped"
 * once shown. */
#include <gtk/gtk.h>
#include <stdio.h>

static const char* out_path;
static const char* focus_path;

static gboolean on_focus(GtkWidget* widget, GdkEventFocus* event, gpointer unused) {
  (void)widget, (void)unused;
  FILE* f = focus_path ? fopen(focus_path, "a") : NULL;
  if (f) {
    fprintf(f, "%s %lld\n", event->in ? "in" : "out", (long long)(g_get_monotonic_time() / 1000));
    fclose(f);
  }
  return FALSE;
}

static void on_changed(GtkTextBuffer* buffer, gpointer unused) {
  (void)unused;
  GtkTextIter start, end;
  gtk_text_buffer_get_bounds(buffer, &start, &end);
  gchar* text = gtk_text_buffer_get_text(buffer, &start, &end, FALSE);
  g_file_set_contents(out_path, text, -1, NULL); /* written whole, then renamed into place */
  g_free(text);
}

static gboolean on_mapped(GtkWidget* widget, GdkEvent* event, gpointer unused) {
  (void)widget, (void)event, (void)unused;
  printf("mapped\n");
  fflush(stdout);
  return FALSE;
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc < 2) {
    fprintf(stderr, "usage: wayland_text_window OUTPUT_FILE [FOCUS_LOG]\n");
    return 2;
  }
  out_path = argv[1];
  focus_path = argc > 2 ? argv[2] : NULL;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "dictation target");
  gtk_window_set_default_size(GTK_WINDOW(window), 400, 300);
  GtkWidget* view = gtk_text_view_new();
  gtk_container_add(GTK_CONTAINER(window), view);
  g_signal_connect(gtk_text_view_get_buffer(GTK_TEXT_VIEW(view)), "changed", G_CALLBACK(on_changed), NULL);
  g_signal_connect(window, "map-event", G_CALLBACK(on_mapped), NULL);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus), NULL);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(window);
  gtk_widget_grab_focus(view);
  gtk_main();
  return 0;
}
