/*
 * Rewrites incoming short MIDI messages so that the chosen trigger, a controller or channel
 * aftertouch, leaves as key aftertouch. THeldNotes keeps, per channel, the held notes in the order
 * they were struck and the pressure last given to each. Translate splits the event into the Event
 * fields and lets the current mode rewrite them or send its own messages. It then updates the held
 * notes and sends the result through SendShortMessage. In all-held-notes mode a trigger becomes
 * one key aftertouch per held note, and the trigger itself is not sent.
 */
#include "app/Translator.h"

#include "midi/Mididefs.h"

namespace velora {

namespace {

constexpr int ChannelAftertouchItem = 128;
constexpr std::uint8_t AllSoundOff = 120;

}  // namespace

// --- THeldNotes

void THeldNotes::Press(std::uint8_t channel, std::uint8_t note) {
  // FPlace holds a 1-based position, so 0 means not held; a note already held or out of range is
  // ignored.
  if (note >= Notes || FPlace[channel][note] != 0) return;
  const std::uint8_t place = FCount[channel]++;
  FOrder[channel][place] = note;
  FPlace[channel][note] = static_cast<std::uint8_t>(place + 1);
  FPressure[channel][note] = 0;
}

void THeldNotes::Release(std::uint8_t channel, std::uint8_t note) {
  if (note >= Notes) return;
  const int place = FPlace[channel][note];
  if (place == 0) return;
  auto& order = FOrder[channel];
  const int count = FCount[channel];
  // The notes struck later move up one place; at most 127 moves.
  for (int i = place; i < count; ++i) {
    order[i - 1] = order[i];
    FPlace[channel][order[i - 1]] = static_cast<std::uint8_t>(i);
  }
  FPlace[channel][note] = 0;
  FPressure[channel][note] = 0;
  --FCount[channel];
}

// Walks only the first FCount entries of the order, so notes that are not held keep their zero
// place and pressure untouched.
void THeldNotes::ReleaseAll(std::uint8_t channel) {
  for (int i = 0; i < FCount[channel]; ++i) {
    const std::uint8_t note = FOrder[channel][i];
    FPlace[channel][note] = 0;
    FPressure[channel][note] = 0;
  }
  FCount[channel] = 0;
}

void THeldNotes::Clear() {
  for (std::uint8_t channel = 0; channel < Channels; ++channel) ReleaseAll(channel);
}

void THeldNotes::ClearPressures() {
  for (auto& channel : FPressure) channel.fill(0);
}

// --- TTranslator

void TTranslator::SetTrigger(int index) {
  // Item 128 means channel aftertouch; any other index is the controller number itself, e.g. 74
  // triggers on CC 74.
  TriggerStatus = index == ChannelAftertouchItem ? MIDI_CHANAFTERTOUCH : MIDI_CONTROLCHANGE;
  TriggerController = static_cast<std::uint8_t>(index);
}

void TTranslator::ForgetPressure() {
  LastPressure = 0;
  HeldNotes.ClearPressures();
}

bool TTranslator::Translate(std::uint8_t statusByte, std::uint8_t data1, std::uint8_t data2,
                            bool filterChannelAftertouch) {
  // Example: 0x93 gives status 0x90 (note on) and channel 3.
  EventStatus = statusByte & 0xF0;
  EventChannel = statusByte & 0x0F;
  EventData1 = data1;
  EventData2 = data2;
  // A false return means nothing was sent for this event.
  if (EventStatus == MIDI_CHANAFTERTOUCH && filterChannelAftertouch) return false;

  // Both modes know which notes are held, and neither mode sends anything for it.
  const std::uint8_t channel = EventChannel;
  const std::uint8_t note = EventData1;
  const bool release =
      EventStatus == MIDI_NOTEOFF || (EventStatus == MIDI_NOTEON && EventData2 == 0);
  const bool clearAll = EventStatus == MIDI_CONTROLCHANGE &&
                        (EventData1 == AllSoundOff || EventData1 == MIDI_ALLNOTESOFF);

  if (NotesMode == nmAllHeldNotes) {
    if (TranslateAllHeldNotes()) return true;
  } else {
    TranslateLastNote();
  }
  // Before the message leaves, as the fields above: a send that fails leaves the state right.
  if (release) {
    HeldNotes.Release(channel, note);
  } else if (EventStatus == MIDI_NOTEON) {
    HeldNotes.Press(channel, note);
  } else if (clearAll && EventStatus == MIDI_CONTROLCHANGE) {
    // Only when it leaves as itself: rewritten as the trigger it stops no note.
    HeldNotes.ReleaseAll(channel);
  }
  SendShortMessage(EventStatus, EventChannel, EventData1, EventData2);
  return true;
}

void TTranslator::TranslateLastNote() {
  const bool release =
      EventStatus == MIDI_NOTEOFF || (EventStatus == MIDI_NOTEON && EventData2 == 0);
  if (release) {
    // Whatever the channel, and whatever NoteDown says.
    if (HeldNote == EventData1) {
      if (LastPressure != 0) SendShortMessage(MIDI_KEYAFTERTOUCH, EventChannel, HeldNote, 0);
      LastPressure = 0;
      NoteDown = false;
    }
  } else if (EventStatus == MIDI_NOTEON) {
    // A new note takes the pressure over, so the previous note is first set back to 0 if it was
    // given any.
    if (LastPressure != 0) SendShortMessage(MIDI_KEYAFTERTOUCH, EventChannel, HeldNote, 0);
    HeldNote = EventData1;
    NoteDown = true;
  } else if (EventStatus == MIDI_CONTROLCHANGE) {
    if (NoteDown && TriggerStatus == MIDI_CONTROLCHANGE && TriggerController == EventData1) {
      LastPressure = EventData2;
      EventData1 = HeldNote;
      EventStatus = MIDI_KEYAFTERTOUCH;
    }
  } else if (EventStatus == MIDI_CHANAFTERTOUCH) {
    if (NoteDown && TriggerStatus == MIDI_CHANAFTERTOUCH) {
      // Channel aftertouch carries its pressure in the first data byte; key aftertouch wants the
      // key there and the pressure second, e.g. D0 50 becomes A0 HeldNote 50.
      EventData2 = EventData1;
      LastPressure = EventData1;
      EventData1 = HeldNote;
      EventStatus = MIDI_KEYAFTERTOUCH;
    }
  }
}

bool TTranslator::IsTrigger(std::uint8_t& value) const {
  if (EventStatus == MIDI_CHANAFTERTOUCH && TriggerStatus == MIDI_CHANAFTERTOUCH) {
    value = EventData1;
    return true;
  }
  if (EventStatus == MIDI_CONTROLCHANGE && TriggerStatus == MIDI_CONTROLCHANGE &&
      TriggerController == EventData1) {
    value = EventData2;
    return true;
  }
  return false;
}

bool TTranslator::TranslateAllHeldNotes() {
  const std::uint8_t channel = EventChannel;
  const bool release =
      EventStatus == MIDI_NOTEOFF || (EventStatus == MIDI_NOTEON && EventData2 == 0);
  if (release) {
    if (HeldNotes.Held(channel, EventData1) && HeldNotes.Pressure(channel, EventData1) != 0)
      SendShortMessage(MIDI_KEYAFTERTOUCH, channel, EventData1, 0);
    // False, so Translate also drops the note and sends the note-off itself.
    return false;
  }
  // All Sound Off and All Notes Off clear the notes even when one of them is the trigger.
  const bool clearAll = EventStatus == MIDI_CONTROLCHANGE &&
                        (EventData1 == AllSoundOff || EventData1 == MIDI_ALLNOTESOFF);
  std::uint8_t value = 0;
  // With no notes held, or for anything but the trigger, false lets the event leave unchanged.
  if (clearAll || !IsTrigger(value) || HeldNotes.Count(channel) == 0) return false;
  for (int i = 0; i < HeldNotes.Count(channel); ++i) {
    const std::uint8_t note = HeldNotes.Note(channel, i);
    // Pressure is recorded before sending, so a later release knows to send 0 for this note.
    HeldNotes.SetPressure(channel, note, value);
    SendShortMessage(MIDI_KEYAFTERTOUCH, channel, note, value);
  }
  return true;
}

}  // namespace velora
