// The X server's view of the windows, for the window test script:
//   window_probe take      maps a window of its own over the screen, gives it the focus, prints
//                          "ready" and keeps the window until its standard input closes
//   window_probe focused   prints the top-level window (a child of the root) that holds the focus
//   window_probe close ID  asks window ID to close, as a window manager's close button does
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int take(Display* display) {
    Window root = DefaultRootWindow(display);
    Window window = XCreateSimpleWindow(display, root, 0, 0, 1600, 1000, 0, 0, 0);
    XStoreName(display, window, "Another program");
    XSelectInput(display, window, StructureNotifyMask);
    XMapRaised(display, window);
    for (XEvent event; XNextEvent(display, &event) == 0 && event.type != MapNotify;) {
    }
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
    std::printf("ready\n");
    std::fflush(stdout);
    char buffer[64];
    while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    return 0;
}

int focused(Display* display) {
    Window window = 0;
    int revert = 0;
    XGetInputFocus(display, &window, &revert);
    Window root = DefaultRootWindow(display);
    if (window == None || window == PointerRoot || window == root) {
        std::printf("none\n");
        return 0;
    }
    for (;;) {
        Window parent_root = 0;
        Window parent = 0;
        Window* children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(display, window, &parent_root, &parent, &children, &count)) return 1;
        if (children) XFree(children);
        if (parent == root) break;
        window = parent;
    }
    std::printf("0x%lx\n", window);
    return 0;
}

int close(Display* display, Window window) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    Display* display = XOpenDisplay(nullptr);
    if (!display) return 1;
    int status = 2;
    if (std::strcmp(argv[1], "take") == 0) status = take(display);
    if (std::strcmp(argv[1], "focused") == 0) status = focused(display);
    if (std::strcmp(argv[1], "close") == 0 && argc == 3)
        status = close(display, std::strtoul(argv[2], nullptr, 0));
    XCloseDisplay(display);
    return status;
}
