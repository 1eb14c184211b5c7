/*
 * Supplies display and enumerator names for the 128 General MIDI instruments, along with the
 * memory helpers the MIDI components share. TMyMidiHdr pairs a system MIDI header with a data
 * buffer, each taken from GlobalSharedLockedAlloc and linked so that the header points at the
 * data. TMidiIO keeps one callback block allocated the same way, created on the first request and
 * reused until released. Both kinds of block are freed through GlobalSharedLockedFree with the
 * handle recorded when they were allocated.
 */
#include "midi/MidiType.h"

#include <new>

#include "midi/Circbuf.h"
#include "midi/Midicallback.h"

namespace velora {

namespace {

// Display names in patch order, so a patch ordinal indexes the table directly, starting at 0.
const TGMInstrumentStringMap GMInstrumentNames = {
    "Acoustic Grand Piano",
    "Bright Acoustic Piano",
    "Electric Grand Piano",
    "Honky-Tonk Piano",
    "Electric Piano 1",
    "Electric Piano 2",
    "Harpsichord",
    "Clavi",
    "Celesta",
    "Glockenspiel",
    "Music Box",
    "Vibraphone",
    "Marimba",
    "Xylophone",
    "TubularBells",
    "Dulcimer",
    "Drawbar Organ",
    "Percussive Organ",
    "Rock Organ",
    "Church Organ",
    "Reed Organ",
    "Accordion",
    "Harmonica",
    "Tango Accordion",
    "Acoustic Guitar (Nylon)",
    "Acoustic Guitar (Steel)",
    "Electric Guitar (Jazz)",
    "Electric Guitar (Clean)",
    "Electric Guitar (Muted)",
    "Overdriven Guitar",
    "Distortion Guitar",
    "Guitar Harmonics",
    "Acoustic Bass",
    "Electric Bass (Finger)",
    "Electric Bass (Pick)",
    "Fretless Bass",
    "Slap Bass 1",
    "Slap Bass 2",
    "Synth Bass 1",
    "Synth Bass 2",
    "Violin",
    "Viola",
    "Cello",
    "Contrabass",
    "Tremolo Strings",
    "Pizzicato Strings",
    "Orchestral Harp",
    "Timpani",
    "String Ensemble 1",
    "String Ensemble 2",
    "Synth Strings 1",
    "Synth String 2",
    "Choir Aahs",
    "Voice Oohs",
    "Synth Voice",
    "Orchestra Hit",
    "Trumpet",
    "Trobone",
    "Tuba",
    "Muted Trumpet",
    "French Horn",
    "Brass Section",
    "Synth Brass 1",
    "Synth Brass2",
    "Soprano Sax",
    "Alto Sax",
    "Tenor Sax",
    "Baritone Sax",
    "Oboe",
    "English Horn",
    "Bassoon",
    "Clarinet",
    "Piccolo",
    "Flute",
    "Recorder",
    "Pan Flute",
    "Blown Bottle",
    "Shakuhachi",
    "Whistle",
    "Ocarina",
    "Lead 1 (Square)",
    "Lead 2 (Sawtooth)",
    "Lead 3 (Calliope)",
    "Lead 4 (Chiff)",
    "Lead 5 (Charang)",
    "Lead 6 (Voice)",
    "Lead 7 (Fifths)",
    "Lead 8 (Bass + Lead)",
    "Pad 1 (NewAge)",
    "Pad 2 (Warm)",
    "Pad 3 (Polysynth)",
    "Pad 4 (Choir)",
    "Pad 5 (Bowed)",
    "Pad 6 (Metallic)",
    "Pad 7 (Halo)",
    "Pad 8 (Sweep)",
    "FX 1 (Rain)",
    "FX 2 (Soundtrack)",
    "FX 3 (Crystal)",
    "FX 4 (Atmosphere)",
    "FX 5 (Brightness)",
    "FX 6 (Goblins)",
    "FX 7 (Echoes)",
    "FX 8 (SciFi)",
    "Sitar",
    "Banjo",
    "Shamisen",
    "Koto",
    "Kalimba",
    "Bag Pipe",
    "Fiddle",
    "Shania",
    "Tinkle Bell",
    "Agogo",
    "Steel Drums",
    "Woodblock",
    "Taiko Drum",
    "Melodic Tom",
    "Synth Drum",
    "Reverse Cymbal",
    "Guitar Fret Noise",
    "Breath Noise",
    "Seashore",
    "Bird Tweet",
    "Telephone Ring",
    "Helicopter",
    "Applause",
    "Gunshot",
};

}  // namespace

// Enumerator spellings in the same order as the display names, one per patch ordinal.
const std::array<std::string_view, 128> TEnumInfo<TGMInstrumentPatch>::Names = {
    "gmiAcousticGrandPiano",
    "gmiBrightAcousticPiano",
    "gmiElectricGrandPiano",
    "gmiHonkyTonkPiano",
    "gmiElectricPiano1",
    "gmiElectricPiano2",
    "gmiHarpsichord",
    "gmiClavi",
    "gmiCelesta",
    "gmiGlockenspiel",
    "gmiMusicBox",
    "gmiVibraphone",
    "gmiMarimba",
    "gmiXylophone",
    "gmiTubularBells",
    "gmiDulcimer",
    "gmiDrawbarOrgan",
    "gmiPercussiveOrgan",
    "gmiRockOrgan",
    "gmiChurchOrgan",
    "gmiReedOrgan",
    "gmiAccordion",
    "gmiHarmonica",
    "gmiTangoAccordion",
    "gmiAcousticGuitarNylon",
    "gmiAcousticGuitarSteel",
    "gmiElectricGuitarJazz",
    "gmiElectricGuitarClean",
    "gmiElectricGuitarMuted",
    "gmiOverdrivenGuitar",
    "gmiDistortionGuitar",
    "gmiGuitarHarmonics",
    "gmiAcousticBass",
    "gmiElectricBassFinger",
    "gmiElectricBassPick",
    "gmiFretlessBass",
    "gmiSlapBass1",
    "gmiSlapBass2",
    "gmiSynthBass1",
    "gmiSynthBass2",
    "gmiViolin",
    "gmiViola",
    "gmiCello",
    "gmiContrabass",
    "gmiTremoloStrings",
    "gmiPizzicatoStrings",
    "gmiOrchestralHarp",
    "gmiTimpani",
    "gmiStringEnsemble1",
    "gmiStringEnsemble2",
    "gmiSynthStrings1",
    "gmiSynthString2",
    "gmiChoirAahs",
    "gmiVoiceOohs",
    "gmiSynthVoice",
    "gmiOrchestraHit",
    "gmiTrumpet",
    "gmiTrobone",
    "gmiTuba",
    "gmiMutedTrumpet",
    "gmiFrenchHorn",
    "gmiBrassSection",
    "gmiSynthBrass1",
    "gmiSynthBrass2",
    "gmiSopranoSax",
    "gmiAltoSax",
    "gmiTenorSax",
    "gmiBaritoneSax",
    "gmiOboe",
    "gmiEnglishHorn",
    "gmiBassoon",
    "gmiClarinet",
    "gmiPiccolo",
    "gmiFlute",
    "gmiRecorder",
    "gmiPanFlute",
    "gmiBlownBottle",
    "gmiShakuhachi",
    "gmiWhistle",
    "gmiOcarina",
    "gmiLead1Square",
    "gmiLead2Sawtooth",
    "gmiLead3Calliope",
    "gmiLead4Chiff",
    "gmiLead5Charang",
    "gmiLead6Voice",
    "gmiLead7Fifths",
    "gmiLead8BassAndLead",
    "gmiPad1NewAge",
    "gmiPad2Warm",
    "gmiPad3Polysynth",
    "gmiPad4Choir",
    "gmiPad5Bowed",
    "gmiPad6Metallic",
    "gmiPad7Halo",
    "gmiPad8Sweep",
    "gmiFX1Rain",
    "gmiFX2Soundtrack",
    "gmiFX3Crystal",
    "gmiFX4Atmosphere",
    "gmiFX5Brightness",
    "gmiFX6Goblins",
    "gmiFX7Echoes",
    "gmiFX8SciFi",
    "gmiSitar",
    "gmiBanjo",
    "gmiShamisen",
    "gmiKoto",
    "gmiKalimba",
    "gmiBagPipe",
    "gmiFiddle",
    "gmiShania",
    "gmiTinkleBell",
    "gmiAgogo",
    "gmiSteelDrums",
    "gmiWoodblock",
    "gmiTaikoDrum",
    "gmiMelodicTom",
    "gmiSynthDrum",
    "gmiReverseCymbal",
    "gmiGuitarFretNoise",
    "gmiBreathNoise",
    "gmiSeashore",
    "gmiBirdTweet",
    "gmiTelephoneRing",
    "gmiHelicopter",
    "gmiApplause",
    "gmiGunshot",
};

// The mask keeps the index within 0..127 even for an out-of-range value; an ordinal of 130 reads
// entry 2.
std::string MIDIInstrumentToStr(TGMInstrumentPatch program) {
  return GMInstrumentNames[static_cast<std::size_t>(program) & 0x7F];
}

// An event owns its system exclusive data as an array from new[] and frees it when destroyed; a
// null pointer, as in a short event, deletes nothing.
TMyMidiEvent::~TMyMidiEvent() {
  delete[] SysexData;
}

TMyMidiHdr::TMyMidiHdr(std::uint16_t size) {
  // A zero size returns before any allocation is made.
  if (size == 0) return;
  // The header is allocated first; the data buffer is tried only when that succeeded.
  Header = static_cast<MIDIHDR*>(GlobalSharedLockedAlloc(sizeof(MIDIHDR), HeaderHandle));
  if (Header) DataBuffer = static_cast<std::uint8_t*>(GlobalSharedLockedAlloc(size, DataHandle));
  // On either failure only the header is freed and reset, since a failed data allocation left
  // nothing to free; the exception reports the size that was asked for.
  if (!Header || !DataBuffer) {
    GlobalSharedLockedFree(HeaderHandle, Header);
    HeaderHandle = 0;
    Header = nullptr;
    throw Exception("Not enough memory for a MIDI buffer of " + std::to_string(size) + " bytes");
  }
  // The system's header holds the data as chars.
  Header->lpData = reinterpret_cast<decltype(Header->lpData)>(DataBuffer);
  // The system header records the full length, so the service sends every byte copied in.
  Header->dwBufferLength = size;
}

// Frees both blocks through the handles recorded at allocation.
TMyMidiHdr::~TMyMidiHdr() {
  GlobalSharedLockedFree(HeaderHandle, Header);
  GlobalSharedLockedFree(DataHandle, DataBuffer);
}

// The block is allocated and constructed only on the first call and reused afterwards, while each
// call updates the window that completions are posted to. It returns null only when that first
// allocation fails, leaving FCallbackInfo unset.
TMidiCallbackInfo* TMidiIO::AcquireCallbackInfo(HWND window) {
  if (!FCallbackInfo) {
    HGLOBAL handle = 0;
    void* block = GlobalSharedLockedAlloc(sizeof(TMidiCallbackInfo), handle);
    if (!block) return nullptr;
    // Placement new builds a value-initialised object in the block, and the block keeps its own
    // allocation handle.
    FCallbackInfo = new (block) TMidiCallbackInfo{};
    FCallbackInfo->BlockHandle = handle;
  }
  FCallbackInfo->NotifyWindow = window;
  return FCallbackInfo;
}

void TMidiIO::ReleaseCallbackInfo() {
  if (!FCallbackInfo) return;
  // The handle is read before the object is destroyed, because it lives inside the block.
  const HGLOBAL handle = FCallbackInfo->BlockHandle;
  // An explicit destructor call matches the placement construction; the memory itself goes back
  // through the handle.
  FCallbackInfo->~TMidiCallbackInfo();
  GlobalSharedLockedFree(handle, FCallbackInfo);
  // Reset so a repeat call returns early and the next AcquireCallbackInfo allocates anew.
  FCallbackInfo = nullptr;
}

}  // namespace velora
