// The translator's rules: every short message from the input goes on to the output, and the
// trigger (Channel Aftertouch, or one chosen controller) becomes Polyphonic Key Aftertouch.
// "Last note" addresses the note struck last and still held; "All held notes" addresses every
// note held on the trigger's channel. Plain code: no window, no device; what it sends goes to
// SendShortMessage. Everything here runs on the main thread.
#pragma once

#include <array>
#include <cstdint>

namespace velora {

enum TNotesMode : std::uint8_t {
  nmLastNote,      // the note struck last and still held, on any channel
  nmAllHeldNotes,  // every note held on the trigger's channel
};

// The notes held on each channel, in the order they were struck, with the pressure last sent
// to each. Fixed size: nothing is allocated per message.
class THeldNotes {
 public:
  static constexpr int Channels = 16;
  static constexpr int Notes = 128;

  // `channel` is 0..15. A "note" of 128 or more (a data byte no keyboard sends) is never held.
  int Count(std::uint8_t channel) const { return FCount[channel]; }
  // The i-th note held on `channel`, in the order struck.
  std::uint8_t Note(std::uint8_t channel, int i) const { return FOrder[channel][i]; }
  bool Held(std::uint8_t channel, std::uint8_t note) const {
    return note < Notes && FPlace[channel][note] != 0;
  }
  std::uint8_t Pressure(std::uint8_t channel, std::uint8_t note) const {
    return note < Notes ? FPressure[channel][note] : 0;
  }

  // A note already held keeps its place and its pressure.
  void Press(std::uint8_t channel, std::uint8_t note);
  void Release(std::uint8_t channel, std::uint8_t note);
  void SetPressure(std::uint8_t channel, std::uint8_t note, std::uint8_t value) {
    if (note < Notes) FPressure[channel][note] = value;
  }
  void ReleaseAll(std::uint8_t channel);
  void Clear();
  // The notes stay held, each at pressure 0.
  void ClearPressures();

 private:
  std::array<std::array<std::uint8_t, Notes>, Channels> FOrder{};
  std::array<std::array<std::uint8_t, Notes>, Channels> FPlace{};  // 1 + index in FOrder; 0 free
  std::array<std::array<std::uint8_t, Notes>, Channels> FPressure{};
  std::array<std::uint8_t, Channels> FCount{};
};

class TTranslator {
 public:
  virtual ~TTranslator() = default;

  // Trigger: 0xD0 Channel Aftertouch, 0xB0 Control Change (0: none yet, matches nothing).
  std::uint8_t TriggerStatus = 0;
  // The trigger list's item index in 8 bits: controller 0..127, 128 Channel Aftertouch, 255 none.
  std::uint8_t TriggerController = 0;
  // "Last note": the note of the last Note On with non-zero velocity, whether it is held, and
  // the pressure last sent to it (0 after a release).
  std::uint8_t HeldNote = 0;
  bool NoteDown = false;
  std::uint8_t LastPressure = 0;
  // The event being translated: status without channel, channel, data bytes.
  std::uint8_t EventStatus = 0;
  std::uint8_t EventChannel = 0;
  std::uint8_t EventData1 = 0;
  std::uint8_t EventData2 = 0;

  TNotesMode NotesMode = nmLastNote;
  // Kept up to date in both modes, so that a switch to "All held notes" knows the notes held.
  THeldNotes HeldNotes;

  // The trigger for item `index` of the trigger list (-1: no item).
  void SetTrigger(int index);

  // The output holds no key pressure of ours any more (another output, or one that came back):
  // the notes stay held, at pressure 0, so no release sends a pressure the output never had.
  void ForgetPressure();

  // Translates one short message taken from the input. False when the pass must end: Channel
  // Aftertouch while `filterChannelAftertouch` is set, which is dropped.
  bool Translate(std::uint8_t statusByte, std::uint8_t data1, std::uint8_t data2,
                 bool filterChannelAftertouch);

 protected:
  // Joins status and channel and sends the message.
  virtual void SendShortMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                                std::uint8_t data2) = 0;

 private:
  void TranslateLastNote();
  // True when the event was sent (or replaced) here.
  bool TranslateAllHeldNotes();
  // The event is the trigger; its value is put in `value`.
  bool IsTrigger(std::uint8_t& value) const;
};

}  // namespace velora
