// The end of a program of the message server run in a terminal or by
// systemd: SIGINT and SIGTERM go to one thread that waits for them (console
// control events have no call in the platform layer, so this is POSIX).
#pragma once

#include <functional>

// Blocks SIGINT and SIGTERM and starts the thread that waits for them; it
// runs ON_STOP once, at the first of them. Called before any other thread
// exists, so that every later thread inherits the mask and no other thread
// is ever interrupted by them.
void QNCallOnStopSignal(std::function<void()> onStop);
