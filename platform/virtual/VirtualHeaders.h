// Which buffer headers the virtual service holds prepared, on which handle, and which of them
// are queued. Not locked: the service holds its lock.
#pragma once

#include <cstddef>
#include <unordered_map>
#include <unordered_set>

#include "platform/MidiService.h"

namespace velora {

class THeaderBook {
 public:
  using TOwner = const void*;  // the handle a header was prepared on

  MMRESULT Prepare(TOwner owner, MIDIHDR* header, std::uint32_t size);
  // A header prepared on another handle that is still open is refused; one whose handle has
  // closed may be unprepared from any handle.
  MMRESULT Unprepare(TOwner owner, MIDIHDR* header, std::uint32_t size,
                     const std::unordered_set<TOwner>& openHandles);
  // The header must be prepared on this handle and not already queued.
  MMRESULT CheckQueueable(TOwner owner, MIDIHDR* header, std::uint32_t size) const;
  void Queue(MIDIHDR* header);
  // Hands a queued header back to its user.
  void Done(MIDIHDR* header);
  bool IsQueuedOn(const MIDIHDR* header, TOwner owner) const;
  // Forgets every header of `owner`; queued ones are marked done. Only queued headers are
  // written: the others belong to their user, who may have released them already.
  void Forget(TOwner owner);
  std::size_t Prepared() const { return FHeaders.size(); }

 private:
  struct TState {
    TOwner Owner = nullptr;
    bool Queued = false;  // input: added; output: long message not yet done
  };
  std::unordered_map<const MIDIHDR*, TState> FHeaders;
};

}  // namespace velora
