#include "platform/Realtime.h"

#include <algorithm>
#include <atomic>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#ifdef VELORA_HAVE_DBUS
#include <dbus/dbus.h>
#endif
#endif

namespace velora {

namespace {
std::atomic<unsigned> overruns{0};
}  // namespace

unsigned RealtimeOverruns() noexcept {
  return overruns.load(std::memory_order_relaxed);  // relaxed: a count, publishes nothing
}

#ifdef _WIN32

namespace {
thread_local HANDLE multimediaTask = nullptr;
std::atomic<unsigned> raisedThreads{0};

template <typename F>
F AvrtFunction(const char* name) {
  static HMODULE avrt = LoadLibraryW(L"avrt.dll");
  if (!avrt) return nullptr;
  return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(avrt, name)));
}
}  // namespace

TRealtimeGrant RequestRealtimeScheduling() noexcept {
  TRealtimeGrant grant;
  if (multimediaTask) {
    grant.Method = rmMultimedia;
    grant.Priority = GetThreadPriority(GetCurrentThread());
    return grant;
  }
  using TSet = HANDLE(WINAPI*)(LPCWSTR, LPDWORD);
  if (const auto set = AvrtFunction<TSet>("AvSetMmThreadCharacteristicsW")) {
    DWORD taskIndex = 0;
    if (HANDLE task = set(L"Pro Audio", &taskIndex)) {
      multimediaTask = task;
      raisedThreads.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
      grant.Method = rmMultimedia;
      grant.Priority = GetThreadPriority(GetCurrentThread());
      return grant;
    }
  }
  // Below time-critical: the window's thread must not shut out the system's own.
  if (SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST)) {
    raisedThreads.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
    grant.Method = rmThreadPriority;
    grant.Priority = THREAD_PRIORITY_HIGHEST;
  }
  return grant;
}

void ReleaseRealtimeScheduling() noexcept {
  using TRevert = BOOL(WINAPI*)(HANDLE);
  if (multimediaTask) {
    if (const auto revert = AvrtFunction<TRevert>("AvRevertMmThreadCharacteristics"))
      revert(multimediaTask);
    multimediaTask = nullptr;
    raisedThreads.fetch_sub(1, std::memory_order_relaxed);  // relaxed: a count
  } else if (GetThreadPriority(GetCurrentThread()) == THREAD_PRIORITY_HIGHEST) {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_NORMAL);
    raisedThreads.fetch_sub(1, std::memory_order_relaxed);  // relaxed: a count
  }
}

TMemoryLock LockMessagePathMemory() noexcept {
  return mlNone;  // the working set of a busy thread stays in memory there
}

unsigned RealtimeThreads() noexcept {
  return raisedThreads.load(std::memory_order_relaxed);  // relaxed: a count
}

#else  // Linux

namespace {

// The slice: a thread that runs this long at realtime priority without blocking is put back
// to normal priority (soft limit); twice as long and the system ends the process (hard
// limit), as rtkit demands of the programs it raises.
constexpr std::uint64_t kSliceHardUsec = 200000;
constexpr std::size_t kStackLockBytes = 64 * 1024;

constexpr std::size_t kSlots = 64;
std::atomic<pid_t> raised[kSlots];  // thread ids at realtime priority; 0 is a free slot

pid_t ThreadId() {
  return static_cast<pid_t>(syscall(SYS_gettid));
}

void Remember(pid_t tid) {
  for (auto& slot : raised)  // relaxed: the slots carry only the ids themselves
    if (slot.load(std::memory_order_relaxed) == tid) return;
  for (auto& slot : raised) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, tid, std::memory_order_relaxed)) return;
  }
}

void Forget(pid_t tid) {
  for (auto& slot : raised) {
    pid_t expected = tid;
    slot.compare_exchange_strong(expected, 0, std::memory_order_relaxed);  // relaxed: ids only
  }
}

// Signal handler: the system says a realtime thread of this process overran its slice. It
// cannot tell which, so every thread raised here goes back to normal priority; the program
// goes on, and the runaway no longer holds a core.
void OnSliceOverrun(int) {
  const int savedErrno = errno;
  sched_param normal{};
  for (auto& slot : raised) {
    const pid_t tid = slot.exchange(0, std::memory_order_relaxed);  // relaxed: ids only
    if (tid != 0) syscall(SYS_sched_setscheduler, tid, SCHED_OTHER, &normal);
  }
  overruns.fetch_add(1, std::memory_order_relaxed);  // relaxed: a count
  errno = savedErrno;
}

void InstallOverrunHandler() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true, std::memory_order_relaxed)) return;  // relaxed: once only
  struct sigaction current {};
  if (sigaction(SIGXCPU, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) return;
  struct sigaction action {};
  action.sa_handler = &OnSliceOverrun;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGXCPU, &action, nullptr);
}

// Bounds the realtime slice of every thread of the process, keeping a tighter bound already
// set. Returns the soft limit in force, or 0 when no bound could be set.
std::uint64_t BoundSlice(std::uint64_t hardUsec) {
  rlimit limit{};
  if (getrlimit(RLIMIT_RTTIME, &limit) != 0) return 0;
  if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > hardUsec) {
    limit.rlim_max = hardUsec;
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, hardUsec / 2);
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) return 0;
  }
  InstallOverrunHandler();
  return limit.rlim_cur;
}

bool HasCapability(int bit) {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return false;
  char line[256];
  unsigned long long effective = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "CapEff: %llx", &effective) == 1) break;
  std::fclose(status);
  return (effective >> bit) & 1u;
}

bool TrySchedulerPolicy(int priority) {
  sched_param param{};
  param.sched_priority = priority;
  // Reset on fork: threads and processes started from here begin at normal priority.
  return sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) == 0;
}

#ifdef VELORA_HAVE_DBUS
constexpr const char* kKitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kKitPath = "/org/freedesktop/RealtimeKit1";

bool KitProperty(DBusConnection* bus, const char* property, long long& value) {
  DBusMessage* call =
      dbus_message_new_method_call(kKitName, kKitPath, "org.freedesktop.DBus.Properties", "Get");
  if (!call) return false;
  const char* interface = kKitName;
  dbus_message_append_args(call, DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                           DBUS_TYPE_INVALID);
  DBusError error;
  dbus_error_init(&error);
  DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, &error);
  dbus_message_unref(call);
  dbus_error_free(&error);
  if (!reply) return false;
  bool found = false;
  DBusMessageIter outer, variant;
  if (dbus_message_iter_init(reply, &outer) &&
      dbus_message_iter_get_arg_type(&outer) == DBUS_TYPE_VARIANT) {
    dbus_message_iter_recurse(&outer, &variant);
    const int type = dbus_message_iter_get_arg_type(&variant);
    if (type == DBUS_TYPE_INT32) {
      dbus_int32_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
      found = true;
    } else if (type == DBUS_TYPE_INT64) {
      dbus_int64_t v = 0;
      dbus_message_iter_get_basic(&variant, &v);
      value = v;
      found = true;
    }
  }
  dbus_message_unref(reply);
  return found;
}

// rtkit raises threads of desktop programs that may not raise themselves.
bool TryRealtimeKit(TRealtimeGrant& grant) {
  DBusError error;
  dbus_error_init(&error);
  DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SYSTEM, &error);
  dbus_error_free(&error);
  if (!bus) return false;
  dbus_connection_set_exit_on_disconnect(bus, false);
  bool granted = false;
  long long maxPriority = 0, maxSliceUsec = 0;
  if (KitProperty(bus, "MaxRealtimePriority", maxPriority) && maxPriority > 0 &&
      KitProperty(bus, "RTTimeUSecMax", maxSliceUsec) && maxSliceUsec > 0) {
    const std::uint64_t slice = BoundSlice(
        std::min<std::uint64_t>(kSliceHardUsec, static_cast<std::uint64_t>(maxSliceUsec)));
    const dbus_uint64_t tid = static_cast<dbus_uint64_t>(ThreadId());
    const dbus_uint32_t priority =
        static_cast<dbus_uint32_t>(std::min<long long>(kRealtimePriority, maxPriority));
    DBusMessage* call =
        slice ? dbus_message_new_method_call(kKitName, kKitPath, kKitName, "MakeThreadRealtime")
              : nullptr;
    if (call) {
      dbus_message_append_args(call, DBUS_TYPE_UINT64, &tid, DBUS_TYPE_UINT32, &priority,
                               DBUS_TYPE_INVALID);
      dbus_error_init(&error);
      DBusMessage* reply = dbus_connection_send_with_reply_and_block(bus, call, 1000, &error);
      dbus_message_unref(call);
      if (reply && !dbus_set_error_from_message(&error, reply)) {
        granted = true;
        grant.Method = rmRealtimeKit;
        grant.Priority = static_cast<int>(priority);
        grant.SliceUsec = slice;
      }
      if (reply) dbus_message_unref(reply);
      dbus_error_free(&error);
    }
  }
  dbus_connection_close(bus);
  dbus_connection_unref(bus);
  return granted;
}
#endif

// Touches and locks the stack below the caller, so that the first deep call does not fault.
[[gnu::noinline]] bool LockStackBelow() {
  volatile unsigned char area[kStackLockBytes];
  const long pageSize = sysconf(_SC_PAGESIZE);
  const std::size_t page = pageSize > 0 ? static_cast<std::size_t>(pageSize) : 4096;
  for (std::size_t i = 0; i < sizeof area; i += page) area[i] = 0;
  const auto low = reinterpret_cast<std::uintptr_t>(&area[0]) & ~(page - 1);
  const auto high = reinterpret_cast<std::uintptr_t>(&area[sizeof area - 1]) + 1;
  return mlock(reinterpret_cast<const void*>(low), high - low) == 0;
}

}  // namespace

TRealtimeGrant RequestRealtimeScheduling() noexcept {
  TRealtimeGrant grant;
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy == SCHED_FIFO || policy == SCHED_RR) {  // raised already (chrt, a caller before)
    sched_param param{};
    sched_getparam(0, &param);
    grant = {rmScheduler, policy, param.sched_priority, BoundSlice(kSliceHardUsec)};
    Remember(ThreadId());
    return grant;
  }

  rlimit allowed{};
  getrlimit(RLIMIT_RTPRIO, &allowed);
  // Within the limit granted to this user (the audio group's); a privileged process may ask
  // for the priority itself.
  int priority = kRealtimePriority;
  if (allowed.rlim_cur != RLIM_INFINITY && allowed.rlim_cur > 0)
    priority = std::min<int>(priority, static_cast<int>(allowed.rlim_cur));
  priority =
      std::clamp(priority, sched_get_priority_min(SCHED_FIFO), sched_get_priority_max(SCHED_FIFO));
  if (allowed.rlim_cur > 0 || HasCapability(23 /* CAP_SYS_NICE */)) {
    // The slice is bounded before the thread can run away.
    if (const std::uint64_t slice = BoundSlice(kSliceHardUsec);
        slice && TrySchedulerPolicy(priority)) {
      grant = {rmScheduler, SCHED_FIFO, priority, slice};
      Remember(ThreadId());
      return grant;
    }
  }
#ifdef VELORA_HAVE_DBUS
  if (TryRealtimeKit(grant)) {
    sched_param param{};
    sched_getparam(0, &param);
    grant.Policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
    grant.Priority = param.sched_priority;
    Remember(ThreadId());
    return grant;
  }
#endif
  return grant;
}

void ReleaseRealtimeScheduling() noexcept {
  const pid_t tid = ThreadId();
  Forget(tid);
  const int policy = sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
  if (policy != SCHED_FIFO && policy != SCHED_RR) return;
  sched_param normal{};
  sched_setscheduler(0, SCHED_OTHER, &normal);
}

unsigned RealtimeThreads() noexcept {
  unsigned count = 0;
  for (auto& slot : raised) count += slot.load(std::memory_order_relaxed) != 0;  // ids only
  return count;
}

TMemoryLock LockMessagePathMemory() noexcept {
  rlimit limit{};
  getrlimit(RLIMIT_MEMLOCK, &limit);
  // Locking every future mapping under a finite limit would make allocations fail once the
  // limit is reached, so that is done only where no limit applies. On fault: pages are locked
  // as the program touches them, not every reserved thread stack at once.
  if ((limit.rlim_cur == RLIM_INFINITY || HasCapability(14 /* CAP_IPC_LOCK */)) &&
      mlockall(MCL_CURRENT | MCL_FUTURE | MCL_ONFAULT) == 0)
    return mlAll;
  return LockStackBelow() ? mlStack : mlNone;
}

#endif

TRealtimeGrant RequestRealtimeMainThread() noexcept {
  LockMessagePathMemory();
  return RequestRealtimeScheduling();
}

}  // namespace velora
