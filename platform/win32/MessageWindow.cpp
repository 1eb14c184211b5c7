// Hidden message windows on Windows: message-only windows (HWND_MESSAGE) of one class, the
// system's own PostMessage and the thread's message queue, which delivers posts in order.
#include "platform/MessageWindow.h"

#include <atomic>
#include <exception>
#include <memory>

namespace velora {

namespace {

constexpr wchar_t kClassName[] = L"VeloraMessageWindow";

// Windows' default limit of posted messages waiting in one thread's queue.
constexpr std::size_t kQueueLimit = 10000;

std::atomic<HWND> loopWindow{nullptr};  // wakes the loop for a terminate request
std::atomic<bool> terminateRequested{false};
// A handler's exception, carried past the system's dispatch to the caller of the loop.
std::exception_ptr pendingException;
TMessageFilter messageFilter = nullptr;  // main thread only

using MethodPtr = std::shared_ptr<TWndMethod>;

LRESULT CALLBACK WindowProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  auto* slot = reinterpret_cast<MethodPtr*>(GetWindowLongPtrW(wnd, GWLP_USERDATA));
  if (!slot || pendingException) return DefWindowProcW(wnd, msg, wParam, lParam);
  const MethodPtr method = *slot;  // stays alive while the handler frees its own window
  TMessage message{msg, wParam, static_cast<std::uintptr_t>(lParam), 0};
  try {
    (*method)(message);
  } catch (...) {
    pendingException = std::current_exception();
    return 0;
  }
  // Below WM_USER the system's messages keep their default answers unless the handler gave one.
  if (message.Result == 0 && msg < WM_USER) return DefWindowProcW(wnd, msg, wParam, lParam);
  return message.Result;
}

bool RegisterOnce() {
  static const bool registered = [] {
    WNDCLASSW wc{};
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = kClassName;
    return RegisterClassW(&wc) != 0;
  }();
  return registered;
}

HWND MakeWindow() {
  if (!RegisterOnce()) return nullptr;
  return CreateWindowExW(0, kClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr,
                         GetModuleHandleW(nullptr), nullptr);
}

// Main thread: the loop's own window, made on first use by the thread that runs the loop.
void EnsureLoopWindow() {
  // acquire/release: the handle is complete before another thread posts to it.
  if (loopWindow.load(std::memory_order_acquire)) return;
  loopWindow.store(MakeWindow(), std::memory_order_release);
}

bool IsOurs(HWND wnd) {
  wchar_t name[32];
  return GetClassNameW(wnd, name, 32) > 0 && lstrcmpW(name, kClassName) == 0;
}

void RethrowPending() {
  if (!pendingException) return;
  std::exception_ptr e = std::move(pendingException);
  pendingException = nullptr;
  std::rethrow_exception(e);
}

}  // namespace

HWND AllocateHWnd(TWndMethod method) {
  EnsureLoopWindow();
  HWND wnd = MakeWindow();
  if (!wnd) return nullptr;
  SetWindowLongPtrW(
      wnd, GWLP_USERDATA,
      reinterpret_cast<LONG_PTR>(new MethodPtr(std::make_shared<TWndMethod>(std::move(method)))));
  return wnd;
}

void DeallocateHWnd(HWND wnd) {
  if (!wnd || !IsWindow(wnd) || !IsOurs(wnd) || wnd == loopWindow.load()) return;
  auto* slot = reinterpret_cast<MethodPtr*>(SetWindowLongPtrW(wnd, GWLP_USERDATA, 0));
  DestroyWindow(wnd);
  delete slot;
}

std::size_t ProcessMessages() {
  EnsureLoopWindow();
  RethrowPending();
  std::size_t delivered = 0;
  MSG msg;
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    if (msg.message == WM_QUIT) {
      RequestTerminate();
      break;
    }
    // A message for a window gone since its post still counts, as it did on its way.
    const bool counted =
        msg.hwnd && msg.hwnd != loopWindow.load() && (!IsWindow(msg.hwnd) || IsOurs(msg.hwnd));
    if (!messageFilter || !messageFilter(msg)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (counted) ++delivered;
    RethrowPending();
  }
  return delivered;
}

void SetMessageFilter(TMessageFilter filter) {
  messageFilter = filter;
}

bool WaitMessage(int timeoutMs) {
  EnsureLoopWindow();
  // acquire: pairs with RequestTerminate's release.
  if (terminateRequested.load(std::memory_order_acquire)) return true;
  const DWORD r = MsgWaitForMultipleObjectsEx(
      0, nullptr, timeoutMs < 0 ? INFINITE : DWORD(timeoutMs), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
  // acquire: pairs with RequestTerminate's release.
  return r == WAIT_OBJECT_0 || terminateRequested.load(std::memory_order_acquire);
}

void RunMessageLoop() {
  // acquire: pairs with RequestTerminate's release.
  while (!terminateRequested.load(std::memory_order_acquire)) {
    WaitMessage(-1);
    ProcessMessages();
  }
}

void RequestTerminate() noexcept {
  // release: whatever the requester wrote before is visible to the loop that ends.
  terminateRequested.store(true, std::memory_order_release);
  // acquire: pairs with the store that published the loop's window.
  if (HWND wnd = loopWindow.load(std::memory_order_acquire)) PostMessageW(wnd, WM_NULL, 0, 0);
}

bool TerminateRequested() noexcept {
  // acquire: pairs with RequestTerminate's release.
  return terminateRequested.load(std::memory_order_acquire);
}

void ClearTerminate() noexcept {
  // relaxed: main thread only resets its own request.
  terminateRequested.store(false, std::memory_order_relaxed);
}

std::size_t MessageQueueCapacity() {
  return kQueueLimit;
}
std::size_t MessageOverflowPosts() {
  return 0;  // the system refuses a post to a full queue; nothing is counted
}

}  // namespace velora
