// The program's entry: maintenance verbs, the start-up request, the hand-over to a running
// instance, and otherwise the window until it closes.
#pragma once

namespace morvek::app {

// The process's exit code: a maintenance verb's; 0 after handing the launch to a running
// instance or when the window has closed; 101 when the configuration cannot be built; 1
// when the window cannot be created.
int run_app(int argc, char** argv);

}  // namespace morvek::app
