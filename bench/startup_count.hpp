#pragma once

// Instructions from exec until the window is shown, counted by callgrind
// with the start-up probe preloaded: unlike wall time, the same for the same
// binary whatever else the machine is doing. -1 when valgrind could not
// count them. `arguments` follow the program on its command line.

#include <string>

// Where the window is shown: Qt's offscreen platform, or an X server of its
// own (Xvfb, through xvfb-run) on the xcb platform a desktop uses, which also
// loads the X libraries and talks to the server.
enum class Platform { offscreen, xcb_on_xvfb };

// With `linger_ms`, counting goes on that long after the window is exposed
// (its first paint, and whatever a program does soon after it starts).
long long startup_instructions(const char* probe, const char* program, const std::string& arguments = {},
                               Platform platform = Platform::offscreen, int linger_ms = 0);
