/*
 * Turns closing a small fixed-size window into a quit message.
 */
#include "control_window.h"

#include "platform/app_services/application.h"

W::W()
    : Window(Rect(100, 100, 300, 200), "sonvey", TITLED_WINDOW, WINDOW_NOT_RESIZABLE | WINDOW_NOT_ZOOMABLE,
             CURRENT_WORKSPACE)
{
}

W::~W() = default;

bool W::QuitRequested()
{
    // The same message PlayBuffer posts when the data ends.
    the_app->Post(QUIT_REQUESTED);
    return true;
}
