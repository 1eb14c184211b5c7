// A JACK server for the suites, and two JACK clients written with RtMidi that stand for the
// user's keyboard (it sends into Velora) and synthesizer (it records what Velora sends).
#pragma once

#include <jack/jack.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "midi/MidiOut.h"
#include "platform/MessageWindow.h"

namespace velora::testing {

using TBytes = std::vector<std::uint8_t>;

inline void Quiet(const char*) {}

inline bool JackAnswers() {
  jack_set_error_function(Quiet);
  jack_set_info_function(Quiet);
  jack_status_t status{};
  jack_client_t* client = jack_client_open("velora-probe", JackNoStartServer, &status);
  if (!client) return false;
  jack_client_close(client);
  return true;
}

inline std::string JackScript() {
  return std::string(VELORA_SOURCE_DIR) + "/scripts/jack-dummy";
}

// Makes sure a JACK server answers: the one CI started, or one started here with the dummy
// driver. The server this environment started is stopped again at the end.
class TJackEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (JackAnswers()) return;
    const std::string command = JackScript() + " start >&2";
    if (std::system(command.c_str()) != 0 || !JackAnswers())
      FAIL() << "No JACK server answers and '" << JackScript()
             << " start' could not start one (see its message above); these suites need a JACK "
                "server with MIDI ports, e.g. jackd -d dummy.";
    FStarted = true;
  }
  void TearDown() override {
    if (FStarted) std::system((JackScript() + " stop").c_str());
  }

 private:
  bool FStarted = false;
};

// A client name no other run uses, so JACK keeps it exactly.
inline std::string UniqueClientName(const std::string& stem) {
  static int serial = 0;
  return stem + std::to_string(getpid()) + "x" + std::to_string(++serial);
}

// Starts tests/e2e/jack_midi_client.cpp as `role` ("keyboard" or "synth") with a JACK client
// named `client` and a port `port` (empty: the client's default); `in` is its standard input,
// `out` its standard output. The pid, or -1.
inline pid_t SpawnClient(const std::string& role, const std::string& client,
                         const std::string& port, int& in, int& out) {
  in = out = -1;
  int toChild[2], fromChild[2];
  if (pipe2(toChild, O_CLOEXEC) != 0) return -1;
  if (pipe2(fromChild, O_CLOEXEC) != 0) {
    close(toChild[0]);
    close(toChild[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
  posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
  const std::string program = VELORA_E2E_CLIENT;
  std::vector<char*> argv = {const_cast<char*>(program.c_str()), const_cast<char*>(role.c_str()),
                             const_cast<char*>(client.c_str())};
  if (!port.empty()) argv.push_back(const_cast<char*>(port.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  close(toChild[0]);
  close(fromChild[1]);
  in = toChild[1];
  out = fromChild[0];
  signal(SIGPIPE, SIG_IGN);  // a client that died must not end this process
  return pid;
}

// A keyboard or synthesizer in a child process (tests/e2e/jack_midi_client.cpp), so that the
// only JACK client of this process is the service's own: libjack frees every client of a
// process when an open fails while the server stalls, and a second client here would be freed
// under the feet of whoever holds it.
class TClientChild {
 public:
  TClientChild(const char* role, const std::string& client, const std::string& port) {
    FPid = SpawnClient(role, client, port, FIn, FOut);
    if (FOut < 0) {
      ADD_FAILURE() << "no pipe for the test client";
      return;
    }
    FReader = std::thread([this] { Read(); });
    std::unique_lock lock(FMutex);
    if (!FArrived.wait_for(lock, std::chrono::seconds(10), [&] { return FReady; }))
      ADD_FAILURE() << "the test client " << client << " did not come up";
  }
  ~TClientChild() {
    if (FIn >= 0) close(FIn);  // the client ends with its input
    if (FPid > 0) {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (waitpid(FPid, nullptr, WNOHANG) != FPid) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(FPid, SIGKILL);
          waitpid(FPid, nullptr, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (FReader.joinable()) FReader.join();
    if (FOut >= 0) close(FOut);
  }
  TClientChild(const TClientChild&) = delete;
  TClientChild& operator=(const TClientChild&) = delete;

  void Send(const TBytes& bytes) {
    std::string line;
    char byte[4];
    for (std::uint8_t b : bytes) {
      std::snprintf(byte, sizeof byte, "%02X ", b);
      line += byte;
    }
    line += "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = write(FIn, line.data() + done, line.size() - done);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  std::vector<TBytes> WaitFor(std::size_t count) {
    std::unique_lock lock(FMutex);
    FArrived.wait_for(lock, std::chrono::seconds(10), [&] { return FMessages.size() >= count; });
    return FMessages;
  }
  std::vector<TBytes> Messages() {
    std::lock_guard lock(FMutex);
    return FMessages;
  }

 private:
  void Read() {
    std::string partial;
    char buffer[4096];
    for (;;) {
      const ssize_t n = read(FOut, buffer, sizeof buffer);
      if (n <= 0) break;
      partial.append(buffer, static_cast<std::size_t>(n));
      for (std::size_t end; (end = partial.find('\n')) != std::string::npos;) {
        const std::string line = partial.substr(0, end);
        partial.erase(0, end + 1);
        std::lock_guard lock(FMutex);
        if (line == "ready") {
          FReady = true;
        } else {
          TBytes bytes;
          for (std::size_t i = 0; i + 1 < line.size() + 1; i += 3)
            bytes.push_back(static_cast<std::uint8_t>(std::stoul(line.substr(i, 2), nullptr, 16)));
          FMessages.push_back(std::move(bytes));
        }
        FArrived.notify_all();
      }
    }
  }

  pid_t FPid = -1;
  int FIn = -1;
  int FOut = -1;
  std::mutex FMutex;
  std::condition_variable FArrived;
  bool FReady = false;
  std::vector<TBytes> FMessages;
  std::thread FReader;
};

// Sends into Velora through a port of its own: "<client>:<port>".
class TKeyboard {
 public:
  explicit TKeyboard(const std::string& client = UniqueClientName("Keyboard"),
                     const std::string& port = "out")
      : FName(client + ":" + port), FChild("keyboard", client, port) {}
  const std::string& Name() const { return FName; }
  void Send(const TBytes& bytes) { FChild.Send(bytes); }

 private:
  std::string FName;
  TClientChild FChild;
};

// Records every message Velora sends to its port.
class TSynth {
 public:
  explicit TSynth(const std::string& client = UniqueClientName("Synth"),
                  const std::string& port = "in")
      : FName(client + ":" + port), FChild("synth", client, port) {}
  const std::string& Name() const { return FName; }
  // Waits (10 s at most) until `count` messages arrived; returns what arrived.
  std::vector<TBytes> WaitFor(std::size_t count) { return FChild.WaitFor(count); }
  std::vector<TBytes> Messages() { return FChild.Messages(); }

 private:
  std::string FName;
  TClientChild FChild;
};

// Runs the main thread's message loop until `done` holds (10 s at most); returns `done()`.
inline bool PumpUntil(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    WaitMessage(20);
    ProcessMessages();
  }
  return done();
}

// Sends a note until the service has learnt of a loss and refuses; returns the error text.
inline std::string SendUntilRefused(TMidiOutput& output) {
  std::string failure;
  PumpUntil([&] {
    try {
      output.NoteOn(0, 2, 2);
      return false;
    } catch (const EMidiOutputError& e) {
      failure = e.what();
      return true;
    }
  });
  return failure;
}

inline TBytes Sysex(std::size_t size) {
  TBytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i % 0x7F);
  bytes.front() = 0xF0;
  bytes.back() = 0xF7;
  return bytes;
}

}  // namespace velora::testing
