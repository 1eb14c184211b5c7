// Realtime scheduling and memory locking. Each case runs in a child process of its own, since
// it changes the process's limits, scheduling and signal handling; a case that needs a
// privilege this machine does not give is skipped.
#include "platform/Realtime.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

using namespace velora;

namespace {

// Runs `body` in a child; it returns "" when all is well, "skip: ..." to skip, else what went
// wrong.
std::string InChild(const std::function<std::string()>& body) {
  int fds[2];
  if (pipe(fds) != 0) return "no pipe";
  const pid_t child = fork();
  if (child == 0) {
    close(fds[0]);
    const std::string verdict = body();
    [[maybe_unused]] ssize_t n = write(fds[1], verdict.data(), verdict.size());
    _exit(0);
  }
  close(fds[1]);
  std::string verdict;
  char buffer[256];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) verdict.append(buffer, n);
  close(fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (WIFSIGNALED(status)) return "child ended by signal " + std::to_string(WTERMSIG(status));
  return verdict;
}

#define CHILD_EXPECT(condition) \
  if (!(condition)) return std::string("line ") + std::to_string(__LINE__) + ": " #condition

void Verdict(const std::string& verdict) {
  if (verdict.rfind("skip:", 0) == 0) GTEST_SKIP() << verdict;
  EXPECT_EQ(verdict, "");
}

// Sets the realtime priority limit, then gives up root, so the child is an ordinary user
// whose limit is `rtprio`. False where that cannot be arranged.
bool BecomeUserWithLimit(rlim_t rtprio) {
  const rlimit limit{rtprio, rtprio};
  if (setrlimit(RLIMIT_RTPRIO, &limit) != 0) return false;
  if (geteuid() == 0) {
    const uid_t nobody = 65534;
    if (setresgid(nobody, nobody, nobody) != 0 || setresuid(nobody, nobody, nobody) != 0)
      return false;
  }
  return true;
}

int CurrentPolicy() {
  return sched_getscheduler(0) & ~SCHED_RESET_ON_FORK;
}

bool IsRealtime(int policy) {
  return policy == SCHED_FIFO || policy == SCHED_RR;
}

std::string ReportMatchesThread(const TRealtimeGrant& grant) {
  const int policy = CurrentPolicy();
  CHILD_EXPECT((grant.Method != rmNone) == IsRealtime(policy));
  if (grant.Method == rmNone) return "";
  sched_param param{};
  sched_getparam(0, &param);
  CHILD_EXPECT(grant.Policy == policy);
  CHILD_EXPECT(grant.Priority == param.sched_priority);
  // Granted means bounded: a runaway thread cannot hold a core for good.
  rlimit slice{};
  getrlimit(RLIMIT_RTTIME, &slice);
  CHILD_EXPECT(slice.rlim_max != RLIM_INFINITY && slice.rlim_max <= 200000);
  CHILD_EXPECT(grant.SliceUsec == slice.rlim_cur && grant.SliceUsec > 0);
  CHILD_EXPECT(RealtimeThreads() == 1);
  return "";
}

}  // namespace

// Where the system refuses, the thread carries on at normal priority, and the grant, the
// thread's policy and the count of raised threads agree.
std::string RequestAndCheck(TRealtimeMethod method, int priority) {
  const TRealtimeGrant grant = RequestRealtimeScheduling();
  if (const std::string fault = ReportMatchesThread(grant); !fault.empty()) return fault;
  if (grant.Method == rmRealtimeKit) return "";  // a desktop's rtkit answered the refusal
  CHILD_EXPECT(grant.Method == method);
  CHILD_EXPECT(grant.Priority == priority);
  // Asking again keeps what there is.
  const TRealtimeGrant again = RequestRealtimeScheduling();
  CHILD_EXPECT(again.Method == grant.Method && again.Priority == grant.Priority);
  ReleaseRealtimeScheduling();
  CHILD_EXPECT(!IsRealtime(CurrentPolicy()));
  CHILD_EXPECT(RealtimeThreads() == 0);
  return "";
}

TEST(Realtime, RefusalFallsBackSilently) {
  Verdict(InChild([]() -> std::string {
    if (!BecomeUserWithLimit(0)) return "skip: cannot set up an ordinary user";
    return RequestAndCheck(rmNone, 0);
  }));
}

TEST(Realtime, GrantFollowsTheUsersLimit) {
  struct Case {
    const char* name;
    bool privileged;  // keep root's privilege
    rlim_t rtprio;
    int priority;
  };
  const Case cases[] = {
      {"the limit caps the priority", false, 3, 3},
      {"a higher limit gives the modest priority", false, 95, kRealtimePriority},
      {"privileged", true, 0, kRealtimePriority},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.privileged && geteuid() != 0) continue;
    Verdict(InChild([&]() -> std::string {
      if (!c.privileged && !BecomeUserWithLimit(c.rtprio))
        return "skip: cannot set up an ordinary user with this limit";
      return RequestAndCheck(rmScheduler, c.priority);
    }));
  }
}

TEST(Realtime, OnlyTheCallingThreadIsRaised) {
  Verdict(InChild([]() -> std::string {
    if (RequestRealtimeScheduling().Method != rmScheduler) return "skip: no realtime here";
    int threadPolicy = -1;
    std::thread([&] { threadPolicy = CurrentPolicy(); }).join();
    CHILD_EXPECT(threadPolicy == SCHED_OTHER);
    const pid_t grandchild = fork();
    if (grandchild == 0) _exit(IsRealtime(CurrentPolicy()) ? 1 : 0);
    int status = 0;
    waitpid(grandchild, &status, 0);
    CHILD_EXPECT(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    CHILD_EXPECT(IsRealtime(CurrentPolicy()));
    return "";
  }));
}

TEST(Realtime, ATighterSliceIsKept) {
  Verdict(InChild([]() -> std::string {
    const rlimit tight{20000, 50000};
    if (setrlimit(RLIMIT_RTTIME, &tight) != 0) return "cannot set the slice";
    const TRealtimeGrant grant = RequestRealtimeScheduling();
    if (grant.Method != rmScheduler) return "skip: no realtime here";
    rlimit slice{};
    getrlimit(RLIMIT_RTTIME, &slice);
    CHILD_EXPECT(slice.rlim_cur == 20000 && slice.rlim_max == 50000);
    CHILD_EXPECT(grant.SliceUsec == 20000);
    return "";
  }));
}

// A handler that never blocks must not hold a core: past its slice the thread goes back to
// normal priority and the program lives on.
TEST(Realtime, ARunawayThreadIsPutBackToNormalPriority) {
  Verdict(InChild([]() -> std::string {
    const TRealtimeGrant grant = RequestRealtimeScheduling();
    if (grant.Method != rmScheduler) return "skip: no realtime here";
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (IsRealtime(CurrentPolicy()) && std::chrono::steady_clock::now() < giveUp) {
    }
    CHILD_EXPECT(!IsRealtime(CurrentPolicy()));
    CHILD_EXPECT(RealtimeOverruns() >= 1);
    CHILD_EXPECT(RealtimeThreads() == 0);
    // It may be raised again afterwards.
    CHILD_EXPECT(RequestRealtimeScheduling().Method == rmScheduler);
    return "";
  }));
}

TEST(Realtime, MemoryLockNeverStarvesLaterAllocations) {
  struct Case {
    const char* name;
    bool privileged;
    TMemoryLock lock;
  };
  const Case cases[] = {
      {"ordinary user under a locking limit", false, mlStack},
      {"privileged", true, mlAll},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.privileged && geteuid() != 0) continue;
    Verdict(InChild([&]() -> std::string {
      const rlimit limit{1 << 20, 1 << 20};
      if (!c.privileged && (setrlimit(RLIMIT_MEMLOCK, &limit) != 0 || !BecomeUserWithLimit(0)))
        return "skip: cannot set up an ordinary user with a locking limit";
      CHILD_EXPECT(LockMessagePathMemory() == c.lock);
      // Well past the locking limit: allocations and new threads must still succeed.
      const std::size_t size = 32u << 20;
      auto* block = static_cast<unsigned char*>(std::malloc(size));
      CHILD_EXPECT(block != nullptr);
      std::memset(block, 1, size);
      std::free(block);
      bool ran = false;
      std::thread([&] { ran = true; }).join();
      CHILD_EXPECT(ran);
      if (c.lock == mlAll) munlockall();
      return "";
    }));
  }
}
