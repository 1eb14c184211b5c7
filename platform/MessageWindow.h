// Hidden message windows: a handle whose messages go to a handler on the main thread, a post
// that any thread may call, and the main thread's message loop.
//
// A post appends to one preallocated lock-free queue and wakes the loop only when no wake-up
// is pending; the main thread delivers every queued message to its window in posting order.
// When the queue is full, a post without lParam is counted per window and code and delivered
// after the queue has drained, so no notification is lost.
//
// On Windows (platform/win32) these are the system's message-only windows, PostMessage and
// thread queue instead: posting order is kept, a full queue refuses the post, and nothing is
// counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "platform/WinApi.h"

namespace velora {

struct TMessage {
  std::uint32_t Msg = 0;
  std::uintptr_t WParam = 0;
  std::uintptr_t LParam = 0;
  std::intptr_t Result = 0;
};

using TWndMethod = std::function<void(TMessage& Message)>;

// Main thread. Returns 0 when no more windows can be made (the table holds 1024), or when the
// loop could not make the pipe that wakes it.
HWND AllocateHWnd(TWndMethod method);
// Main thread. Messages still queued for the window are dropped.
void DeallocateHWnd(HWND wnd);

// PostMessage and SendMessage (platform/WinApi.h) reach these windows: PostMessage from any
// thread, SendMessage from the main thread.

// Main thread: delivers every waiting message (reentrant: a handler may run a nested loop).
// Returns the number delivered.
std::size_t ProcessMessages();
#ifdef _WIN32
// The form layer's say in what ProcessMessages does with a message of its windows (keyboard
// navigation between controls): true when the filter handled it, so it is not dispatched again.
using TMessageFilter = bool (*)(MSG& message);
void SetMessageFilter(TMessageFilter filter);
#else
// A descriptor that becomes readable when messages wait (for an outside loop to watch); -1
// when the pipe could not be made.
int MessageWakeHandle();
#endif
// Main thread: waits until messages wait, termination is requested or timeoutMs passes
// (negative: no limit). True when something is there to handle. Without the wake-up pipe a
// wait with a limit only sleeps, and one without a limit, which could never end, throws
// Exception (so does RunMessageLoop).
bool WaitMessage(int timeoutMs);

// The platform's own loop: delivers messages until termination is requested.
void RunMessageLoop();
// Any thread: asks the loop to end; the request stays until ClearTerminate.
void RequestTerminate() noexcept;
bool TerminateRequested() noexcept;
void ClearTerminate() noexcept;

// Test hooks: the queue's capacity, and the number of posts that were counted instead of
// queued since the start.
std::size_t MessageQueueCapacity();
std::size_t MessageOverflowPosts();

}  // namespace velora
