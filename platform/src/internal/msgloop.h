// What the platform's own parts add to a thread's message loop.
#pragma once

#include <cstdint>
#include <functional>

namespace vlt::internal {

// Makes the calling thread's message loop watch FD for the epoll EVENTS:
// whenever the thread looks for a message in GetMessage or PeekMessage and FD
// is ready, CALLBACK runs on the thread with the events that are ready (it
// runs again while they last, so it must read, post or unwatch). The
// asynchronous sockets use this to post their notifications to a window on
// the socket's thread. False with the last error when FD is watched already
// or cannot be.
bool WatchDescriptor(int fd, uint32_t events, std::function<void(uint32_t)> callback);

// Changes the events FD is watched for on the calling thread; false when it
// is not watched there.
bool ChangeWatchedEvents(int fd, uint32_t events);

// Stops watching FD on the calling thread (also from its callback); false
// when it was not watched there. Call it before closing FD.
bool UnwatchDescriptor(int fd);

}  // namespace vlt::internal
