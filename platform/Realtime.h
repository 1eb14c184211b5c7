// Realtime scheduling for the threads that carry a message from input to output, and locked
// memory for what they touch. Every request is best effort: where the system refuses, the
// thread keeps its normal priority and the program goes on as before.
#pragma once

#include <cstdint>

namespace velora {

enum TRealtimeMethod : std::uint8_t {
  rmNone,            // refused or not available: normal priority
  rmScheduler,       // the system's own realtime policy (Linux SCHED_FIFO or SCHED_RR)
  rmRealtimeKit,     // granted by rtkit over the system bus
  rmMultimedia,      // Windows multimedia class scheduler ("Pro Audio")
  rmThreadPriority,  // Windows: a raised thread priority
};

enum TMemoryLock : std::uint8_t {
  mlNone,   // nothing locked
  mlStack,  // the calling thread's stack in use so far
  mlAll,    // every page the process touches, now and later
};

struct TRealtimeGrant {
  TRealtimeMethod Method = rmNone;
  int Policy = 0;    // Linux: SCHED_FIFO or SCHED_RR when granted
  int Priority = 0;  // the priority granted (Linux 1..99, Windows thread priority)
  // Linux: the most CPU time, in microseconds, that the thread may take at realtime priority
  // without blocking before it is put back to normal priority; 0 where there is no bound.
  std::uint64_t SliceUsec = 0;
};

// The priority asked for: above every normal thread, below the sound server's own threads,
// which must run first to feed the message path.
constexpr int kRealtimePriority = 5;

// Asks realtime scheduling for the calling thread only: threads and processes it starts later
// begin at normal priority. Never throws; reports what was granted.
TRealtimeGrant RequestRealtimeScheduling() noexcept;

// Puts the calling thread back to normal priority (it stays so until asked again).
void ReleaseRealtimeScheduling() noexcept;

// Locks memory the message path touches where the system allows: every page the process
// touches where no locking limit applies, else the calling thread's stack. Never fails the
// program; reports what was locked.
TMemoryLock LockMessagePathMemory() noexcept;

// The program's threads raised so far and put back after overrunning their slice.
unsigned RealtimeThreads() noexcept;
unsigned RealtimeOverruns() noexcept;

// The main thread's one call, before its loop runs: locks memory, then asks realtime
// scheduling.
TRealtimeGrant RequestRealtimeMainThread() noexcept;

}  // namespace velora
