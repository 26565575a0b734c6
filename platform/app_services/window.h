// A top-level window that runs on a thread of its own.
//
// With an X display the window is an X11 window through xcb; with none (no
// DISPLAY, or the server refuses or does not answer) it is headless: the window object exists,
// its thread ends at once, nothing is shown, and it is closed only by its
// application. A window whose X server goes away becomes headless the same way.
#pragma once

#include "status.h"

#include <cstdint>

struct Rect {
    float left, top, right, bottom;
    Rect(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) { }
    float Width() const { return right - left; }
    float Height() const { return bottom - top; }
};

enum : uint32_t {
    TITLED_WINDOW = 1,
};

enum : uint32_t {
    WINDOW_NOT_RESIZABLE = 0x2,
    WINDOW_NOT_ZOOMABLE = 0x40,
};

enum : uint32_t {
    CURRENT_WORKSPACE = 0,
};

class Window {
public:
    // Main thread. Registers with the_app; nothing is shown yet. The frame is
    // in screen coordinates and its right and bottom edges are inclusive, so
    // Rect(100, 100, 300, 200) is 201 by 101 pixels.
    Window(Rect frame, char const* title, uint32_t type, uint32_t flags, uint32_t workspaces);
    // Main thread (the owner, or the application's destructor). Closes the
    // window and joins its thread, if the application has not.
    virtual ~Window();
    Window(Window const&) = delete;
    Window& operator=(Window const&) = delete;

    // Main thread. Starts the window's thread, which connects to the display
    // and maps the window, and returns without waiting for either. A server
    // that has not answered within about a second is given up: the window is
    // then headless.
    void ShowWindow();

    // Window thread. Called when the user (through the window manager) asks
    // to close the window; true lets it close.
    virtual bool QuitRequested();

    // Any thread. Destroys the X window and joins its thread. From the
    // window's own thread it only tells the thread to end, and the join is
    // left to a later Close or to the destructor.
    void Close();

    // Any thread. True while no X window is shown: before ShowWindow,
    // without a display, and after the window was closed or its server went
    // away.
    bool IsHeadless() const;

private:
    struct State;
    State* m_state;
};
