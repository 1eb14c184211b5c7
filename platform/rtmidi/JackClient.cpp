#include "platform/rtmidi/JackClient.h"

#include "platform/MessageWindow.h"

#include <jack/jack.h>
#include <jack/midiport.h>

#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace velora {

namespace {

constexpr int kSlots = 64;
// How long a close waits for a process cycle that may still see the port to end.
constexpr std::chrono::milliseconds kQuietWait{500};

// Single-producer single-consumer queue of whole messages, each behind its length word.
class TByteRing {
 public:
  static constexpr std::size_t Capacity = std::size_t{1} << 16;

  // Main thread.
  bool Push(const unsigned char* data, std::uint32_t size) noexcept {
    // relaxed: only this thread writes the tail.
    const std::size_t tail = FTail.load(std::memory_order_relaxed);
    // acquire: the consumer is done with the bytes it released.
    const std::size_t head = FHead.load(std::memory_order_acquire);
    if (Capacity - (tail - head) < sizeof size + size) return false;
    unsigned char length[sizeof size];
    std::memcpy(length, &size, sizeof size);
    Copy(tail, length, sizeof size);
    Copy(tail + sizeof size, data, size);
    // release: publishes the whole message with its length.
    FTail.store(tail + sizeof size + size, std::memory_order_release);
    return true;
  }
  // service thread: no allocation, no lock, no throw. The next message's size; 0 when empty.
  std::uint32_t PeekSize() const noexcept {
    // relaxed: only this thread writes the head.
    const std::size_t head = FHead.load(std::memory_order_relaxed);
    // acquire: pairs with the producer's release of the tail.
    if (FTail.load(std::memory_order_acquire) == head) return 0;
    std::uint32_t size = 0;
    Read(head, reinterpret_cast<unsigned char*>(&size), sizeof size);
    return size;
  }
  // service thread: no allocation, no lock, no throw. Takes the message PeekSize announced.
  void Take(unsigned char* out, std::uint32_t size) noexcept {
    // relaxed: only this thread writes the head.
    const std::size_t head = FHead.load(std::memory_order_relaxed);
    Read(head + sizeof size, out, size);
    // release: the bytes are copied out before the producer may reuse them.
    FHead.store(head + sizeof size + size, std::memory_order_release);
  }
  // Main thread, while the process thread does not touch the ring.
  void Clear() noexcept {
    // relaxed: nobody else uses the ring now.
    FHead.store(FTail.load(std::memory_order_relaxed), std::memory_order_relaxed);
  }

 private:
  void Copy(std::size_t at, const unsigned char* data, std::size_t n) noexcept {
    const std::size_t offset = at % Capacity;
    const std::size_t first = std::min(n, Capacity - offset);
    std::memcpy(FBytes.get() + offset, data, first);
    std::memcpy(FBytes.get(), data + first, n - first);
  }
  void Read(std::size_t at, unsigned char* out, std::size_t n) const noexcept {
    const std::size_t offset = at % Capacity;
    const std::size_t first = std::min(n, Capacity - offset);
    std::memcpy(out, FBytes.get() + offset, first);
    std::memcpy(out + first, FBytes.get(), n - first);
  }

  std::unique_ptr<unsigned char[]> FBytes{new unsigned char[Capacity]};
  std::atomic<std::size_t> FHead{0};
  std::atomic<std::size_t> FTail{0};
};

enum TSlotState : int { ssFree, ssReserved, ssActive, ssClosing };

struct TSlot {
  std::atomic<int> State{ssFree};
  // Written while the slot is not active; read by the process thread while it is.
  jack_port_t* Port = nullptr;
  bool Input = false;
  TJackInputSink Sink = nullptr;
  void* User = nullptr;
  std::unique_ptr<TByteRing> Ring;  // outputs only; kept for the slot's next use
};

// Every request that waits for the server runs here, one after the other, for all clients of
// the process: a client is closed before the next one is opened.
class TWorker {
 public:
  static TWorker& Instance() {
    // Never destroyed: it may be blocked in the server at exit.
    static TWorker* worker = [] {
      auto* w = new TWorker;
      std::thread([w] { w->Loop(); }).detach();
      return w;
    }();
    return *worker;
  }
  void Post(std::function<void()> job) {
    {
      std::lock_guard lock(FMutex);
      FJobs.push_back(std::move(job));
    }
    FWake.notify_one();
  }

 private:
  void Loop() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(FMutex);
        FWake.wait(lock, [this] { return !FJobs.empty(); });
        job = std::move(FJobs.front());
        FJobs.pop_front();
      }
      try {
        job();
      } catch (...) {
      }
    }
  }

  std::mutex FMutex;
  std::condition_variable FWake;
  std::deque<std::function<void()>> FJobs;
};

// What a waiting caller and the worker agree on about one request.
struct TTicket {
  std::mutex Mutex;
  std::condition_variable Finished;
  bool Done = false;
  bool Abandoned = false;
  TJackOpenResult Result = jorNoServer;

  // The caller: true when the worker finished in time; otherwise the request is abandoned and
  // the worker undoes it when it gets there.
  // Once the program is asked to end, a caller that `Yields` stops waiting at once.
  bool Await(std::chrono::milliseconds wait, bool yields) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(Mutex);
    while (!Done && std::chrono::steady_clock::now() < deadline &&
           !(yields && TerminateRequested()))
      Finished.wait_for(lock, std::chrono::milliseconds(20));
    if (Done) return true;
    Abandoned = true;
    return false;
  }
  // The worker: records the outcome; false when the caller gave up waiting.
  // `commit` runs only when the caller still waits, before it is answered.
  bool Finish(TJackOpenResult result, const std::function<void()>& commit = {}) {
    bool wanted;
    {
      std::lock_guard lock(Mutex);
      Done = true;
      Result = result;
      wanted = !Abandoned;
      if (wanted && commit) commit();
    }
    Finished.notify_all();
    return wanted;
  }
};

}  // namespace

struct TJackClient::TShared {
  jack_client_t* Client = nullptr;  // set once by the worker, before the caller is answered
  std::string Name;
  std::atomic<bool> Lost{false};
  std::atomic<std::uint64_t> Generation{0};
  std::atomic<std::uintptr_t> ChangeWindow{0};
  std::atomic<std::uint32_t> ChangeMessage{0};
  // Dekker pair with the slot states: seq_cst on both sides, so that once a close has seen no
  // cycle inside, no later cycle sees the slot active.
  std::atomic<int> InProcess{0};
  std::array<TSlot, kSlots> Slots;
};

namespace {

using TShared = TJackClient::TShared;

// service thread: no allocation, no lock, no throw.
int Process(jack_nframes_t frames, void* arg) noexcept {
  auto& s = *static_cast<TShared*>(arg);
  // seq_cst: see TShared::InProcess.
  s.InProcess.fetch_add(1, std::memory_order_seq_cst);
  for (TSlot& slot : s.Slots) {
    // seq_cst: see TShared::InProcess.
    if (slot.State.load(std::memory_order_seq_cst) != ssActive) continue;
    void* buffer = jack_port_get_buffer(slot.Port, frames);
    if (!buffer) continue;
    if (slot.Input) {
      const std::uint32_t count = jack_midi_get_event_count(buffer);
      for (std::uint32_t i = 0; i < count; ++i) {
        jack_midi_event_t event;
        if (jack_midi_event_get(&event, buffer, i) == 0 && event.size > 0)
          slot.Sink(slot.User, event.buffer, event.size);
      }
    } else {
      jack_midi_clear_buffer(buffer);
      // What does not fit this cycle waits, in order, for the next.
      while (const std::uint32_t size = slot.Ring->PeekSize()) {
        jack_midi_data_t* target = jack_midi_event_reserve(buffer, 0, size);
        if (!target) break;
        slot.Ring->Take(target, size);
      }
    }
  }
  // release: the cycle's use of the slots happens before a close that sees the count drop.
  s.InProcess.fetch_sub(1, std::memory_order_release);
  return 0;
}

// service thread: no allocation, no lock, no throw.
void Changed(TShared& s) noexcept {
  // release: a changed port set is seen by the next check of an open device.
  s.Generation.fetch_add(1, std::memory_order_release);
  // acquire: pairs with SetChangeWindow's release of the message.
  if (const std::uintptr_t window = s.ChangeWindow.load(std::memory_order_acquire))
    // relaxed: published with the window.
    PostMessage(window, s.ChangeMessage.load(std::memory_order_relaxed), 0, 0);
}
// service thread: no allocation, no lock, no throw.
void PortRegistered(jack_port_id_t, int, void* arg) noexcept {
  Changed(*static_cast<TShared*>(arg));
}
// service thread: no allocation, no lock, no throw.
void PortConnected(jack_port_id_t, jack_port_id_t, int, void* arg) noexcept {
  Changed(*static_cast<TShared*>(arg));
}
// service thread: no allocation, no lock, no throw.
void ServerGone(jack_status_t, const char*, void* arg) noexcept {
  auto& s = *static_cast<TShared*>(arg);
  // release: every call after this one sees the server gone.
  s.Lost.store(true, std::memory_order_release);
  Changed(s);
}

// Worker: connects our new port with the target; 0 on success.
int Connect(jack_client_t* client, jack_port_t* port, bool input, const std::string& target) {
  const char* ours = jack_port_name(port);
  const int result = input ? jack_connect(client, target.c_str(), ours)
                           : jack_connect(client, ours, target.c_str());
  return result == EEXIST ? 0 : result;
}

}  // namespace

TJackClient::TJackClient(std::shared_ptr<TShared> shared) : FShared(std::move(shared)) {}

std::unique_ptr<TJackClient> TJackClient::Open(const std::string& name,
                                               std::chrono::milliseconds wait) {
  auto shared = std::make_shared<TShared>();
  auto ticket = std::make_shared<TTicket>();
  TWorker::Instance().Post([shared, ticket, name] {
    jack_status_t status{};
    jack_client_t* client = jack_client_open(name.c_str(), JackNoStartServer, &status);
    if (client) {
      TShared* arg = shared.get();
      jack_set_process_callback(client, Process, arg);
      jack_set_port_registration_callback(client, PortRegistered, arg);
      jack_set_port_connect_callback(client, PortConnected, arg);
      jack_on_info_shutdown(client, ServerGone, arg);
      shared->Client = client;
      shared->Name = jack_get_client_name(client);
      if (jack_activate(client) != 0) {
        jack_client_close(client);
        shared->Client = client = nullptr;
      }
    }
    if (!ticket->Finish(client ? jorOpened : jorNoServer) && client) {
      jack_client_close(client);
      shared->Client = nullptr;
    }
  });
  if (!ticket->Await(wait, true) || ticket->Result != jorOpened) return nullptr;
  return std::unique_ptr<TJackClient>(new TJackClient(std::move(shared)));
}

TJackClient::~TJackClient() {
  auto ticket = std::make_shared<TTicket>();
  TWorker::Instance().Post([shared = FShared, ticket] {
    // After a shutdown this only frees; libjack asks nothing of a server that is gone.
    jack_client_close(shared->Client);
    ticket->Finish(jorOpened);
  });
  // An unclosed client would hold up the server for every other client: worth the wait.
  ticket->Await(CloseWait, false);
}

bool TJackClient::Alive() const noexcept {
  // acquire: pairs with the release of the shutdown notification.
  return !FShared->Lost.load(std::memory_order_acquire);
}

std::uint64_t TJackClient::Generation() const noexcept {
  // acquire: pairs with the release of the port notifications.
  return FShared->Generation.load(std::memory_order_acquire);
}

const std::string& TJackClient::Name() const {
  return FShared->Name;
}

std::vector<std::string> TJackClient::Ports(bool sources) const {
  std::vector<std::string> names;
  if (!Alive()) return names;
  const char** ports = jack_get_ports(FShared->Client, nullptr, JACK_DEFAULT_MIDI_TYPE,
                                      sources ? JackPortIsOutput : JackPortIsInput);
  const std::string ours = FShared->Name + ":";
  for (const char** p = ports; p && *p; ++p)
    if (std::strncmp(*p, ours.c_str(), ours.size()) != 0) names.emplace_back(*p);
  if (ports) jack_free(ports);
  return names;
}

bool TJackClient::Connected(int slot, const std::string& target) const {
  if (!Alive() || slot < 0 || slot >= kSlots) return false;
  const TSlot& s = FShared->Slots[slot];
  // seq_cst: see TShared::InProcess; the port is set before the slot turns active.
  if (s.State.load(std::memory_order_seq_cst) != ssActive) return false;
  const char** connections = jack_port_get_all_connections(FShared->Client, s.Port);
  bool found = false;
  for (const char** p = connections; p && *p; ++p) found = found || target == *p;
  if (connections) jack_free(connections);
  return found;
}

int TJackClient::OpenInput(const std::string& target, const std::string& portName,
                           TJackInputSink sink, void* user, TJackOpenResult& result) {
  for (int i = 0; i < kSlots; ++i) {
    TSlot& slot = FShared->Slots[i];
    int free = ssFree;
    // acq_rel: takes the slot that the worker released.
    if (!slot.State.compare_exchange_strong(free, ssReserved, std::memory_order_acq_rel)) continue;
    slot.Input = sink != nullptr;
    slot.Sink = sink;
    slot.User = user;
    if (!slot.Input) {
      if (!slot.Ring) slot.Ring = std::make_unique<TByteRing>();
      slot.Ring->Clear();
    }
    if (!Alive()) {
      result = jorNoServer;
    } else {
      auto ticket = std::make_shared<TTicket>();
      TWorker::Instance().Post([shared = FShared, ticket, i, target, portName] {
        TSlot& s = shared->Slots[i];
        jack_port_t* port =
            jack_port_register(shared->Client, portName.c_str(), JACK_DEFAULT_MIDI_TYPE,
                               s.Input ? JackPortIsInput : JackPortIsOutput, 0);
        TJackOpenResult outcome = jorOpened;
        // acquire: pairs with the release of the shutdown notification.
        if (!port) {
          outcome = shared->Lost.load(std::memory_order_acquire) ? jorNoServer : jorNoPort;
        } else if (Connect(shared->Client, port, s.Input, target) != 0) {
          jack_port_unregister(shared->Client, port);
          port = nullptr;
          outcome = jorNoPort;
        }
        s.Port = port;
        const bool wanted = ticket->Finish(outcome, [&s, port] {
          // seq_cst: see TShared::InProcess; publishes the port with the state.
          if (port) s.State.store(ssActive, std::memory_order_seq_cst);
        });
        if (wanted) return;
        // The caller gave up waiting, and may have released what the sink would touch: the
        // port never turned active. Undo.
        if (port) jack_port_unregister(shared->Client, port);
        s.Port = nullptr;
        // release: the slot may be taken again.
        s.State.store(ssFree, std::memory_order_release);
      });
      const bool answered = ticket->Await(PortWait, true);
      if (answered && ticket->Result == jorOpened) {
        result = jorOpened;
        return i;
      }
      if (!answered) {
        result = jorTimedOut;
        return -1;  // the worker frees the slot
      }
      result = ticket->Result;
    }
    // release: the slot may be taken again.
    slot.State.store(ssFree, std::memory_order_release);
    return -1;
  }
  result = jorFull;
  return -1;
}

int TJackClient::OpenOutput(const std::string& target, const std::string& portName,
                            TJackOpenResult& result) {
  return OpenInput(target, portName, nullptr, nullptr, result);
}

bool TJackClient::Close(int slot) {
  if (slot < 0 || slot >= kSlots) return true;
  TSlot& s = FShared->Slots[slot];
  // seq_cst: see TShared::InProcess.
  s.State.store(ssClosing, std::memory_order_seq_cst);
  const auto deadline = std::chrono::steady_clock::now() + kQuietWait;
  // seq_cst: see TShared::InProcess.
  while (FShared->InProcess.load(std::memory_order_seq_cst) != 0) {
    if (std::chrono::steady_clock::now() > deadline) return false;  // the slot stays closing
    std::this_thread::yield();
  }
  TWorker::Instance().Post([shared = FShared, slot] {
    TSlot& s = shared->Slots[slot];
    // libjack must not unregister a port of a client whose server has gone: closing the
    // client frees it.
    // acquire: pairs with the release of the shutdown notification.
    if (s.Port && !shared->Lost.load(std::memory_order_acquire))
      jack_port_unregister(shared->Client, s.Port);
    s.Port = nullptr;
    // release: the slot may be taken again.
    s.State.store(ssFree, std::memory_order_release);
  });
  return true;
}

void TJackClient::SetChangeWindow(std::uintptr_t window, std::uint32_t msg) noexcept {
  // relaxed: published by the release below.
  FShared->ChangeMessage.store(msg, std::memory_order_relaxed);
  // release: publishes the message with the window.
  FShared->ChangeWindow.store(window, std::memory_order_release);
}

bool TJackClient::Write(int slot, const unsigned char* data, std::size_t size) noexcept {
  if (slot < 0 || slot >= kSlots || size == 0 || size > LongestMessage) return false;
  TSlot& s = FShared->Slots[slot];
  if (!s.Ring) return false;
  return s.Ring->Push(data, static_cast<std::uint32_t>(size));
}

}  // namespace velora
