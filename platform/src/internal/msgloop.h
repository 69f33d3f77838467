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

// How a WaitForDescriptor ended.
enum class DescriptorWait { kReady, kQuit, kTimedOut, kFailed };

// Waits on the calling thread until FD is ready for the poll EVENTS, a
// WM_QUIT waits in the thread's queue (posted, or from PostQuitMessage; it
// stays there for the loop), or TIMEOUT_MS pass (-1: no limit); kFailed with
// errno set when poll fails. The blocking sockets wait here, so that a peer
// cannot hold a thread that has been told to quit.
DescriptorWait WaitForDescriptor(int fd, short events, int timeout_ms);

}  // namespace vlt::internal
