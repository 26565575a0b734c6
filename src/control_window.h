// The control window shown while a sound plays: closing it ends the run.
#pragma once

#include "platform/app_services/window.h"

class W : public Window {
public:
    W();
    ~W() override;
    // Window thread: asks the application to quit and lets the window close.
    bool QuitRequested() override;
};
