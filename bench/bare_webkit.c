// The reference window for start-up: GTK 3 and a WebKitGTK web view loading one page, nothing
// else. Prints "loaded" once the page and its resources have loaded. A second argument, "always"
// or "never", sets the view's hardware-acceleration policy (the engine's default otherwise).
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event == WEBKIT_LOAD_FINISHED) {
        puts("loaded");
        fflush(stdout);
    }
}

int main(int argc, char** argv) {
    if (!gtk_init_check(&argc, &argv)) {
        fputs("bare_webkit: cannot open the display\n", stderr);
        return 1;
    }
    if (argc != 2 && argc != 3) {
        fputs("usage: bare_webkit URL [always|never]\n", stderr);
        return 2;
    }
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    if (argc == 3) {
        WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
        webkit_settings_set_hardware_acceleration_policy(
            settings, g_strcmp0(argv[2], "never") == 0
                          ? WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER
                          : WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
    }
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), NULL);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
