/*
 * Records, for each header address, the handle it was prepared on and whether it is queued, and
 * mirrors that in the header's own flags: Prepare sets prepared, Queue sets in-queue and clears
 * done, Done and Forget set done and clear in-queue, and Unprepare drops the record and clears
 * prepared.
 */
#include "platform/virtual/VirtualHeaders.h"

namespace velora {

namespace {
void MarkDone(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags | MHDR_DONE) & ~MHDR_INQUEUE;
}
}  // namespace

MMRESULT THeaderBook::Prepare(TOwner owner, MIDIHDR* header, std::uint32_t size) {
  if (!header || size != MIDIHDR_SIZE || !header->lpData) return MMSYSERR_INVALPARAM;
  auto it = FHeaders.find(header);
  // A queued header cannot be prepared again; one that is not queued, even one on another handle,
  // is simply rebound to the new owner.
  if (it != FHeaders.end() && it->second.Queued) return MIDIERR_STILLPLAYING;
  FHeaders[header] = TState{owner, false};
  header->dwFlags |= MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT THeaderBook::Unprepare(TOwner owner, MIDIHDR* header, std::uint32_t size,
                                const std::unordered_set<TOwner>& openHandles) {
  if (!header || size != MIDIHDR_SIZE) return MMSYSERR_INVALPARAM;
  auto it = FHeaders.find(header);
  // A header with no record still succeeds and only loses its prepared flag.
  if (it != FHeaders.end()) {
    if (it->second.Queued) return MIDIERR_STILLPLAYING;
    if (it->second.Owner != owner && openHandles.count(it->second.Owner))
      return MMSYSERR_INVALPARAM;
    FHeaders.erase(it);
  }
  header->dwFlags &= ~MHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT THeaderBook::CheckQueueable(TOwner owner, MIDIHDR* header, std::uint32_t size) const {
  if (!header || size != MIDIHDR_SIZE) return MMSYSERR_INVALPARAM;
  auto it = FHeaders.find(header);
  // The prepared flag in the header is checked too, so a client that cleared it must prepare
  // again.
  if (it == FHeaders.end() || it->second.Owner != owner || !(header->dwFlags & MHDR_PREPARED))
    return MIDIERR_UNPREPARED;
  if (it->second.Queued) return MIDIERR_STILLPLAYING;
  return MMSYSERR_NOERROR;
}

void THeaderBook::Queue(MIDIHDR* header) {
  header->dwFlags = (header->dwFlags & ~MHDR_DONE) | MHDR_INQUEUE;
  FHeaders[header].Queued = true;
}

void THeaderBook::Done(MIDIHDR* header) {
  MarkDone(header);
  FHeaders[header].Queued = false;
}

bool THeaderBook::IsQueuedOn(const MIDIHDR* header, TOwner owner) const {
  auto it = FHeaders.find(header);
  return it != FHeaders.end() && it->second.Owner == owner && it->second.Queued;
}

void THeaderBook::Forget(TOwner owner) {
  for (auto it = FHeaders.begin(); it != FHeaders.end();) {
    if (it->second.Owner != owner) {
      ++it;
      continue;
    }
    // The key is const, but it is the client's header, and it is written only while queued.
    if (it->second.Queued) MarkDone(const_cast<MIDIHDR*>(it->first));
    it = FHeaders.erase(it);
  }
}

}  // namespace velora
