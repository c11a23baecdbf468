/* What the smoke test asks of an X11 window besides xdotool:
 *   x11_helper close <window id>     asks it to close as a window manager does
 *                                    (WM_DELETE_WINDOW), on a display without a window manager;
 *   x11_helper min-size <window id>  prints the minimum size its program asked for, as WxH. */
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int request_close(Display* display, Window window) {
    XEvent event;
    memset(&event, 0, sizeof event);
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = (long)XInternAtom(display, "WM_DELETE_WINDOW", False);
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return 0;
}

static int print_min_size(Display* display, Window window) {
    XSizeHints hints;
    long supplied = 0;
    if (!XGetWMNormalHints(display, window, &hints, &supplied) || !(hints.flags & PMinSize)) {
        printf("none\n");
        return 0;
    }
    printf("%dx%d\n", hints.min_width, hints.min_height);
    return 0;
}

int main(int argc, char** argv) {
    if (argc != 3 || (strcmp(argv[1], "close") != 0 && strcmp(argv[1], "min-size") != 0)) {
        fprintf(stderr, "usage: x11_helper close|min-size <window id>\n");
        return 2;
    }
    Display* display = XOpenDisplay(NULL);
    if (display == NULL) {
        fprintf(stderr, "x11_helper: cannot open the display\n");
        return 1;
    }
    const Window window = (Window)strtoul(argv[2], NULL, 0);
    const int status = strcmp(argv[1], "close") == 0 ? request_close(display, window)
                                                     : print_min_size(display, window);
    XCloseDisplay(display);
    return status;
}
