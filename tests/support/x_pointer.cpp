// x-pointer: prints the pointer the X server shows now, as XFixes names it
// ("left_ptr"; empty for a pointer without a name) with its serial number,
// which tells two unnamed pointers apart.

#include <X11/Xlib.h>
#include <X11/extensions/Xfixes.h>

#include <cstdio>

int main()
{
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "x-pointer: no X display\n");
        return 1;
    }
    XFixesCursorImage* pointer = XFixesGetCursorImage(display);
    if (!pointer) {
        std::fprintf(stderr, "x-pointer: the X server has no XFixes\n");
        return 1;
    }
    std::printf("%s %lu\n", pointer->name && *pointer->name ? pointer->name : "-", pointer->cursor_serial);
    XFree(pointer);
    XCloseDisplay(display);
    return 0;
}
