// A real drag and drop under Xvfb: the pointer and its button driven through XTEST, so GTK and
// the web view speak the X drag protocol as they do with a file manager. Kept apart from the
// other helpers because the X headers define names (None, Bool, Status) that clash with C++.

#include <utility>

#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

#include "display/window_harness.hpp"

namespace fennimo::testing {

namespace {

struct DragSource {
  std::string uri;
  bool ended = false;
};

// The middle of a realized widget in root-window coordinates.
std::pair<int, int> root_centre(GtkWidget* widget) {
  int x = 0, y = 0;
  gdk_window_get_origin(gtk_widget_get_window(widget), &x, &y);
  GtkAllocation box;
  gtk_widget_get_allocation(widget, &box);
  if (!gtk_widget_get_has_window(widget)) {
    x += box.x;
    y += box.y;
  }
  return {x + box.width / 2, y + box.height / 2};
}

void give_uri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer s) {
  gchar* uris[] = {static_cast<DragSource*>(s)->uri.data(), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

void note_end(GtkWidget*, GdkDragContext*, gpointer s) {
  static_cast<DragSource*>(s)->ended = true;
}

}  // namespace

bool drag_uri_onto(GtkWidget* target, const std::string& uri) {
  GdkDisplay* display = gtk_widget_get_display(target);
  if (!GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = gdk_x11_display_get_xdisplay(display);

  DragSource source{uri};
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 80);
  gtk_window_move(GTK_WINDOW(window), 1460, 20);  // beside the main window, on the screen
  GtkWidget* handle = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), handle);
  GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(handle, GDK_BUTTON1_MASK, &uri_list, 1,
                      GdkDragAction(GDK_ACTION_COPY | GDK_ACTION_MOVE | GDK_ACTION_LINK));
  g_signal_connect(handle, "drag-data-get", G_CALLBACK(give_uri), &source);
  g_signal_connect(handle, "drag-end", G_CALLBACK(note_end), &source);
  gtk_widget_show_all(window);
  pump_until([&] { return gtk_widget_get_mapped(handle); });
  pump_for(std::chrono::milliseconds(200));

  const auto move = [&](int to_x, int to_y) {
    XTestFakeMotionEvent(x, -1, to_x, to_y, CurrentTime);
    XFlush(x);
    pump_for(std::chrono::milliseconds(30));
  };
  const auto [from_x, from_y] = root_centre(handle);
  const auto [to_x, to_y] = root_centre(target);
  move(from_x, from_y);
  XTestFakeButtonEvent(x, 1, True, CurrentTime);
  XFlush(x);
  pump_for(std::chrono::milliseconds(50));
  constexpr int steps = 20;
  for (int i = 1; i <= steps; ++i)
    move(from_x + (to_x - from_x) * i / steps, from_y + (to_y - from_y) * i / steps);
  // A few moves over the target, so that it has answered the drag before the drop.
  for (int i = 0; i < 5; ++i) move(to_x + i, to_y);
  pump_for(std::chrono::milliseconds(300));
  XTestFakeButtonEvent(x, 1, False, CurrentTime);
  XFlush(x);
  const bool ended = pump_until([&] { return source.ended; });
  gtk_widget_destroy(window);
  pump_for(std::chrono::milliseconds(50));
  return ended;
}

}  // namespace fennimo::testing
