#pragma once

namespace app {
// The program: builds the application configuration, starts the desktop host with the main
// window, runs the setup step and then the event loop. Returns the process exit status.
// `--automation` lets WebKitWebDriver drive the main window (end-to-end tests).
int run(int argc, char** argv);
}  // namespace app
