// Watches what the X server draws, so that a benchmark can tell when a window first showed what it
// waits for, without a hook in the program. After "ready", each batch of damage is reported as
//   paint <CLOCK_MONOTONIC ms> <coloured> <dark> <pixels>
// read off the screen area damaged so far: how many pixels are in the interface's gain or loss
// colours (the change figures, heat cells and movers that only quotes colour), how many are
// nearly black (a dark page has been drawn), and how many were read.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xdamage.h>
#include <stdio.h>
#include <time.h>

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// Green over red and blue as in rgb(34, 197, 94), or red over both as in rgb(244, 63, 94); blended
// into a dark background by antialiasing, a glyph's core keeps the lead.
static int coloured(int r, int g, int b) {
    return (g > r + 60 && g > b + 40) || (r > g + 80 && r > b + 60);
}

static int dark(int r, int g, int b) { return r < 24 && g < 24 && b < 24; }

typedef struct {
    int x0, y0, x1, y1;
} Box;

static void grow(Box* box, const XRectangle* area) {
    if (box->x1 <= box->x0) {
        *box = (Box){area->x, area->y, area->x + area->width, area->y + area->height};
        return;
    }
    if (area->x < box->x0) box->x0 = area->x;
    if (area->y < box->y0) box->y0 = area->y;
    if (area->x + area->width > box->x1) box->x1 = area->x + area->width;
    if (area->y + area->height > box->y1) box->y1 = area->y + area->height;
}

static void report(Display* display, Window root, const Box* box, double at) {
    int width = box->x1 - box->x0;
    int height = box->y1 - box->y0;
    XImage* image = XGetImage(display, root, box->x0, box->y0, (unsigned)width, (unsigned)height,
                              AllPlanes, ZPixmap);
    if (!image) return;
    long colour_count = 0;
    long dark_count = 0;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // The usual 32-bit TrueColor layout is read directly; any other through Xlib.
            unsigned long pixel =
                image->bits_per_pixel == 32
                    ? ((const unsigned int*)(image->data + (long)y * image->bytes_per_line))[x]
                    : XGetPixel(image, x, y);
            int r = (int)((pixel >> 16) & 0xff);
            int g = (int)((pixel >> 8) & 0xff);
            int b = (int)(pixel & 0xff);
            colour_count += coloured(r, g, b);
            dark_count += dark(r, g, b);
        }
    }
    XDestroyImage(image);
    printf("paint %.1f %ld %ld %ld\n", at, colour_count, dark_count, (long)width * height);
    fflush(stdout);
}

int main(void) {
    Display* display = XOpenDisplay(NULL);
    if (!display) {
        fputs("paint_watch: cannot open the display\n", stderr);
        return 1;
    }
    int event_base = 0;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        fputs("paint_watch: the X server has no DAMAGE extension\n", stderr);
        return 1;
    }
    Window root = DefaultRootWindow(display);
    Damage damage = XDamageCreate(display, root, XDamageReportRawRectangles);
    XSync(display, False);
    // The screen as it was before anything was started is not a window's paint.
    XEvent event;
    while (XPending(display)) XNextEvent(display, &event);
    puts("ready");
    fflush(stdout);

    Box box = {0, 0, 0, 0};
    for (;;) {
        XNextEvent(display, &event);
        if (event.type != event_base + XDamageNotify) continue;
        double at = now_ms();
        grow(&box, &((XDamageNotifyEvent*)&event)->area);
        // One frame arrives as several rectangles: read the screen once they are all in.
        while (XPending(display)) {
            XNextEvent(display, &event);
            if (event.type == event_base + XDamageNotify)
                grow(&box, &((XDamageNotifyEvent*)&event)->area);
        }
        XDamageSubtract(display, damage, None, None);
        report(display, root, &box, at);
    }
}
