#include "application.h"
// Placeholder until the message loop lands.
Application* the_app = nullptr;
struct Application::State { };
Application::Application(char const*) : m_state(nullptr) { the_app = this; }
Application::~Application() { the_app = nullptr; }
char const* Application::Signature() const { return ""; }
void Application::RunLoop() { }
Status Application::Post(uint32_t) { return STATUS_OK; }
void Application::AddWindow(Window*) { }
void Application::RemoveWindow(Window*) { }
