// Presses the left mouse button at a point of a top-level window found by its title, through the
// XTest extension, as a user would: the release build has no automation hook, so a benchmark that
// needs another page than the first reaches it by the pointer.
//   click <window title> <x> <y>      (x, y in the window's own coordinates)
// Exits 0 once the press and release have reached the server, 1 when no such window is mapped.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static Window find_titled(Display* display, Window at, const char* title) {
    char* name = NULL;
    if (XFetchName(display, at, &name) && name) {
        const int same = strcmp(name, title) == 0;
        XFree(name);
        XWindowAttributes attributes;
        if (same && XGetWindowAttributes(display, at, &attributes) &&
            attributes.map_state == IsViewable)
            return at;
    }
    Window root, parent, *children = NULL;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, at, &root, &parent, &children, &count)) {
        for (unsigned int i = 0; i < count && !found; i++)
            found = find_titled(display, children[i], title);
        if (children) XFree(children);
    }
    return found;
}

int main(int argc, char** argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: click <window title> <x> <y>\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fprintf(stderr, "click: no display\n");
        return 2;
    }
    const Window root = DefaultRootWindow(display);
    const Window window = find_titled(display, root, argv[1]);
    if (!window) {
        fprintf(stderr, "click: no window titled %s\n", argv[1]);
        XCloseDisplay(display);
        return 1;
    }
    int x = 0, y = 0;
    Window child;
    XTranslateCoordinates(display, window, root, atoi(argv[2]), atoi(argv[3]), &x, &y, &child);
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, 50);
    XSync(display, False);
    XCloseDisplay(display);
    return 0;
}
