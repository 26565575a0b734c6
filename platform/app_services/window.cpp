#include "window.h"
// Placeholder until the xcb window lands.
struct Window::State { };
Window::Window(Rect, char const*, uint32_t, uint32_t, uint32_t) : m_state(nullptr) { }
Window::~Window() { }
void Window::ShowWindow() { }
bool Window::QuitRequested() { return true; }
void Window::Close() { }
bool Window::IsHeadless() const { return true; }
