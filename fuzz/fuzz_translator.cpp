// Arbitrary streams of short messages through the translator's rules (app/Translator), in
// both modes, checked against a plain model of the rules written apart from them.
//
// Input layout: byte 0 picks the trigger item (value % 130 - 1, so -1..128); byte 1 bit 0
// sets the Channel Aftertouch filter, bit 1 starts in "All held notes". Then operations:
//   0x00..0xEF  short message, the next 3 bytes (status, data 1, data 2)
//   0xF0..0xF3  switch to the other mode
//   0xF4..0xF7  another output (or the one that came back): no key pressure of ours on it
//   0xF8..0xFB  choose the trigger item of the next byte (as byte 0)
//   0xFC..0xFF  turn the filter over
// Bytes missing at the end read as 0. After every message the output and the state are
// compared with the model's.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "app/Translator.h"

using namespace velora;

namespace {

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "fuzz_translator: %s\n", what);
  std::abort();
}

void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

std::uint32_t Pack(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  return std::uint32_t{status} | (std::uint32_t{data1} << 8) | (std::uint32_t{data2} << 16);
}

class TRecorder : public TTranslator {
 public:
  std::vector<std::uint32_t> Out;

 protected:
  void SendShortMessage(std::uint8_t status, std::uint8_t channel, std::uint8_t data1,
                        std::uint8_t data2) override {
    Out.push_back(Pack(static_cast<std::uint8_t>(status + channel), data1, data2));
  }
};

// The rules as they are stated, kept apart from the translator's code.
struct TModel {
  struct THeld {
    std::uint8_t Note;
    std::uint8_t Pressure;
  };

  int Trigger = 128;  // trigger item: controller 0..127, 128 Channel Aftertouch, -1 none
  bool Filter = false;
  bool All = false;
  // "Last note"
  std::uint8_t Held = 0;
  bool Down = false;
  std::uint8_t Pressure = 0;
  // Notes held per channel in the order struck; known in both modes.
  std::vector<THeld> Chords[16];
  std::vector<std::uint32_t> Out;

  void Emit(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    Out.push_back(Pack(status, data1, data2));
  }

  THeld* Find(int channel, std::uint8_t note) {
    for (auto& held : Chords[channel])
      if (held.Note == note) return &held;
    return nullptr;
  }

  void Forget(int channel, std::uint8_t note) {
    auto& chord = Chords[channel];
    for (std::size_t i = 0; i < chord.size(); ++i) {
      if (chord[i].Note == note) {
        chord.erase(chord.begin() + static_cast<std::ptrdiff_t>(i));
        return;
      }
    }
  }

  // False when the message ends the pass.
  bool Short(std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
    const int kind = status & 0xF0;
    const int channel = status & 0x0F;
    const auto keyAftertouch = static_cast<std::uint8_t>(0xA0 | channel);
    if (kind == 0xD0 && Filter) return false;
    const bool release = kind == 0x80 || (kind == 0x90 && data2 == 0);
    const bool strike = kind == 0x90 && data2 != 0;
    const bool allOff = kind == 0xB0 && (data1 == 120 || data1 == 123);
    // The trigger's value, or -1 when this is not the trigger.
    int value = -1;
    if (kind == 0xD0 && Trigger == 128) value = data1;
    if (kind == 0xB0 && Trigger != 128 && data1 == (Trigger & 0xFF)) value = data2;

    if (All) {
      if (release) {
        const THeld* held = Find(channel, data1);
        if (held && held->Pressure != 0) Emit(keyAftertouch, data1, 0);
        Forget(channel, data1);
      } else if (strike) {
        if (data1 < 128 && !Find(channel, data1)) Chords[channel].push_back({data1, 0});
      } else if (allOff) {
        Chords[channel].clear();
      } else if (value >= 0 && !Chords[channel].empty()) {
        for (auto& held : Chords[channel]) {
          held.Pressure = static_cast<std::uint8_t>(value);
          Emit(keyAftertouch, held.Note, held.Pressure);
        }
        return true;
      }
      Emit(status, data1, data2);
      return true;
    }

    if (release) {
      Forget(channel, data1);
      if (data1 == Held) {
        if (Pressure != 0) Emit(keyAftertouch, Held, 0);
        Pressure = 0;
        Down = false;
      }
    } else if (strike) {
      if (data1 < 128 && !Find(channel, data1)) Chords[channel].push_back({data1, 0});
      if (Pressure != 0) Emit(keyAftertouch, Held, 0);
      Held = data1;
      Down = true;
    } else if (value >= 0 && Down) {
      Pressure = static_cast<std::uint8_t>(value);
      Emit(keyAftertouch, Held, Pressure);
      return true;
    }
    if (allOff) Chords[channel].clear();
    Emit(status, data1, data2);
    return true;
  }
};

std::uint8_t Take(const std::uint8_t*& data, std::size_t& size) {
  if (size == 0) return 0;
  --size;
  return *data++;
}

void CheckAgainst(const TRecorder& translator, const TModel& model) {
  Check(translator.Out == model.Out, "messages sent differ from the model");
  Check(translator.NotesMode == (model.All ? nmAllHeldNotes : nmLastNote), "NotesMode");
  Check(translator.NoteDown || translator.LastPressure == 0,
        "NoteDown false with LastPressure set");
  Check(translator.NoteDown == model.Down, "NoteDown differs from the model");
  Check(translator.HeldNote == model.Held, "HeldNote differs from the model");
  Check(translator.LastPressure == model.Pressure, "LastPressure differs from the model");
  for (std::uint8_t channel = 0; channel < 16; ++channel) {
    const auto& chord = model.Chords[channel];
    Check(translator.HeldNotes.Count(channel) == static_cast<int>(chord.size()),
          "number of held notes differs from the model");
    for (std::size_t i = 0; i < chord.size(); ++i) {
      const std::uint8_t note = translator.HeldNotes.Note(channel, static_cast<int>(i));
      Check(note == chord[i].Note, "order of held notes differs from the model");
      Check(translator.HeldNotes.Held(channel, note), "a note listed is not held");
      // The last-note mode never gives pressure to the table.
      Check(translator.HeldNotes.Pressure(channel, note) == chord[i].Pressure,
            "pressure of a held note differs from the model");
    }
  }
}

void ChooseTrigger(TRecorder& translator, TModel& model, std::uint8_t byte) {
  model.Trigger = byte % 130 - 1;
  translator.SetTrigger(model.Trigger);
  Check(translator.TriggerStatus == (model.Trigger == 128 ? 0xD0 : 0xB0), "TriggerStatus");
  Check(translator.TriggerController == static_cast<std::uint8_t>(model.Trigger & 0xFF),
        "TriggerController");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  TRecorder translator;
  TModel model;
  ChooseTrigger(translator, model, Take(data, size));
  const std::uint8_t flags = Take(data, size);
  model.Filter = (flags & 1) != 0;
  model.All = (flags & 2) != 0;
  translator.NotesMode = model.All ? nmAllHeldNotes : nmLastNote;

  while (size > 0) {
    const std::uint8_t op = Take(data, size);
    if (op < 0xF0) {
      const std::uint8_t status = Take(data, size);
      const std::uint8_t data1 = Take(data, size);
      const std::uint8_t data2 = Take(data, size);
      const bool goOn = translator.Translate(status, data1, data2, model.Filter);
      Check(goOn == model.Short(status, data1, data2), "end of the pass differs from the model");
      Check(goOn || (status & 0xF0) == 0xD0, "a pass ended on something but Channel Aftertouch");
    } else if (op < 0xF4) {
      model.All = !model.All;
      translator.NotesMode = model.All ? nmAllHeldNotes : nmLastNote;
    } else if (op < 0xF8) {
      translator.ForgetPressure();
      model.Pressure = 0;
      for (auto& chord : model.Chords)
        for (auto& held : chord) held.Pressure = 0;
    } else if (op < 0xFC) {
      ChooseTrigger(translator, model, Take(data, size));
    } else {
      model.Filter = !model.Filter;
    }
    CheckAgainst(translator, model);
  }
  return 0;
}
