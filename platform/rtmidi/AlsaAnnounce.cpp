#include "platform/rtmidi/AlsaAnnounce.h"

#include <alsa/asoundlib.h>
#include <poll.h>

#include <vector>

#include "platform/WinApi.h"

namespace velora {

struct TAlsaAnnounceWatch::TSequencer {
  snd_seq_t* Seq = nullptr;
  std::vector<pollfd> Fds;
  ~TSequencer() {
    if (Seq) snd_seq_close(Seq);
  }
};

std::unique_ptr<TAlsaAnnounceWatch> TAlsaAnnounceWatch::Open(const char* clientName) {
  auto s = std::make_unique<TSequencer>();
  if (snd_seq_open(&s->Seq, "default", SND_SEQ_OPEN_INPUT, SND_SEQ_NONBLOCK) < 0) {
    s->Seq = nullptr;
    return nullptr;
  }
  snd_seq_set_client_name(s->Seq, clientName);
  // Nobody else may subscribe to it, so no list shows it.
  const int port = snd_seq_create_simple_port(s->Seq, "announce",
                                              SND_SEQ_PORT_CAP_WRITE | SND_SEQ_PORT_CAP_NO_EXPORT,
                                              SND_SEQ_PORT_TYPE_APPLICATION);
  if (port < 0) return nullptr;
  if (snd_seq_connect_from(s->Seq, port, SND_SEQ_CLIENT_SYSTEM, SND_SEQ_PORT_SYSTEM_ANNOUNCE) < 0)
    return nullptr;
  const int count = snd_seq_poll_descriptors_count(s->Seq, POLLIN);
  if (count <= 0) return nullptr;
  s->Fds.resize(static_cast<std::size_t>(count));
  if (snd_seq_poll_descriptors(s->Seq, s->Fds.data(), static_cast<unsigned>(count), POLLIN) <= 0)
    return nullptr;
  return std::unique_ptr<TAlsaAnnounceWatch>(new TAlsaAnnounceWatch(std::move(s)));
}

TAlsaAnnounceWatch::TAlsaAnnounceWatch(std::unique_ptr<TSequencer> sequencer)
    : FSequencer(std::move(sequencer)), FThread([this] { Run(); }) {}

TAlsaAnnounceWatch::~TAlsaAnnounceWatch() {
  // relaxed: the thread looks at least every 200 ms; join orders the rest.
  FStopping.store(true, std::memory_order_relaxed);
  FThread.join();
}

void TAlsaAnnounceWatch::SetChangeWindow(std::uintptr_t window, std::uint32_t msg) noexcept {
  // relaxed: the message travels with the window; a change seen a post late does no harm.
  FMsg.store(msg, std::memory_order_relaxed);
  // release: the message is set before a post to the new window can read it.
  FWindow.store(window, std::memory_order_release);
}

void TAlsaAnnounceWatch::Run() noexcept {
  snd_seq_t* seq = FSequencer->Seq;
  // relaxed: see the destructor.
  while (!FStopping.load(std::memory_order_relaxed)) {
    if (poll(FSequencer->Fds.data(), FSequencer->Fds.size(), 200) <= 0) continue;
    // A sequencer that went away would wake every poll at once: the re-scan takes over.
    for (const pollfd& fd : FSequencer->Fds)
      if (fd.revents & (POLLERR | POLLHUP | POLLNVAL)) return;
    bool changed = false;
    for (;;) {
      snd_seq_event_t* event = nullptr;
      const int result = snd_seq_event_input(seq, &event);
      if (result == -ENOSPC) {
        changed = true;  // notices were lost: something changed
        continue;
      }
      if (result < 0 || !event) break;  // -EAGAIN: all read
      switch (event->type) {
        case SND_SEQ_EVENT_CLIENT_START:
        case SND_SEQ_EVENT_CLIENT_EXIT:
        case SND_SEQ_EVENT_CLIENT_CHANGE:
        case SND_SEQ_EVENT_PORT_START:
        case SND_SEQ_EVENT_PORT_EXIT:
        case SND_SEQ_EVENT_PORT_CHANGE:
          changed = true;
          break;
        default:
          break;
      }
    }
    // acquire: pairs with SetChangeWindow's release.
    const std::uintptr_t window = FWindow.load(std::memory_order_acquire);
    if (changed && window)
      PostMessage(reinterpret_cast<HWND>(window), FMsg.load(std::memory_order_relaxed), 0, 0);
  }
}

}  // namespace velora
