// The names that the platform layer shares with the Windows headers: result and message codes,
// callback kind, device and header flags, handles, the buffer header, window messages, memory
// flags and the two message calls.
//
// On Windows these are the system's own declarations (macros, mostly, so nothing else may
// declare them); elsewhere this header declares ours with the same values. Code uses them
// unqualified from inside namespace velora, which finds either.
#pragma once

#ifdef _WIN32

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
// clang-format off: <mmsystem.h> needs <windows.h> first.
#include <windows.h>
#include <mmsystem.h>
// clang-format on

#include <cstdint>

namespace velora {
// The system's header is 120 bytes on 64-bit Windows; the service checks the size it is given.
constexpr std::uint32_t MIDIHDR_SIZE = sizeof(MIDIHDR);
}  // namespace velora

#else  // not Windows

#include <cstddef>
#include <cstdint>

namespace velora {

using MMRESULT = std::uint32_t;

// Result codes.
constexpr MMRESULT MMSYSERR_NOERROR = 0;
constexpr MMRESULT MMSYSERR_ERROR = 1;
constexpr MMRESULT MMSYSERR_BADDEVICEID = 2;
constexpr MMRESULT MMSYSERR_NOTENABLED = 3;
constexpr MMRESULT MMSYSERR_ALLOCATED = 4;
constexpr MMRESULT MMSYSERR_INVALHANDLE = 5;
constexpr MMRESULT MMSYSERR_NODRIVER = 6;
constexpr MMRESULT MMSYSERR_NOMEM = 7;
constexpr MMRESULT MMSYSERR_NOTSUPPORTED = 8;
constexpr MMRESULT MMSYSERR_BADERRNUM = 9;
constexpr MMRESULT MMSYSERR_INVALFLAG = 10;
constexpr MMRESULT MMSYSERR_INVALPARAM = 11;
constexpr MMRESULT MMSYSERR_HANDLEBUSY = 12;
constexpr MMRESULT MMSYSERR_NODRIVERCB = 20;
constexpr MMRESULT MMSYSERR_MOREDATA = 21;
constexpr MMRESULT MIDIERR_UNPREPARED = 64;
constexpr MMRESULT MIDIERR_STILLPLAYING = 65;
constexpr MMRESULT MIDIERR_NOMAP = 66;
constexpr MMRESULT MIDIERR_NOTREADY = 67;
constexpr MMRESULT MIDIERR_NODEVICE = 68;
constexpr MMRESULT MIDIERR_INVALIDSETUP = 69;
constexpr MMRESULT MIDIERR_BADOPENMODE = 70;
constexpr MMRESULT MIDIERR_DONT_CONTINUE = 71;

// Device numbers count from 0; this one is the MIDI mapper (outputs only).
constexpr std::uint32_t MIDI_MAPPER = 0xFFFFFFFF;

// Callback kind for the open calls.
constexpr std::uint32_t CALLBACK_FUNCTION = 0x30000;

// Callback message codes.
constexpr std::uint32_t MIM_OPEN = 961;
constexpr std::uint32_t MIM_CLOSE = 962;
constexpr std::uint32_t MIM_DATA = 963;
constexpr std::uint32_t MIM_LONGDATA = 964;
constexpr std::uint32_t MIM_ERROR = 965;
constexpr std::uint32_t MIM_LONGERROR = 966;
constexpr std::uint32_t MOM_OPEN = 967;
constexpr std::uint32_t MOM_CLOSE = 968;
constexpr std::uint32_t MOM_DONE = 969;

// Output technologies.
constexpr std::uint16_t MOD_MIDIPORT = 1;
constexpr std::uint16_t MOD_SYNTH = 2;
constexpr std::uint16_t MOD_SQSYNTH = 3;
constexpr std::uint16_t MOD_FMSYNTH = 4;
constexpr std::uint16_t MOD_MAPPER = 5;

// Output support flags.
constexpr std::uint32_t MIDICAPS_VOLUME = 0x0001;
constexpr std::uint32_t MIDICAPS_LRVOLUME = 0x0002;
constexpr std::uint32_t MIDICAPS_CACHE = 0x0004;
constexpr std::uint32_t MIDICAPS_STREAM = 0x0008;

// Header flags, kept by the service.
constexpr std::uint32_t MHDR_DONE = 0x1;
constexpr std::uint32_t MHDR_PREPARED = 0x2;
constexpr std::uint32_t MHDR_INQUEUE = 0x4;

// Opaque device handles; nullptr is no device.
struct HMIDIIN__;
struct HMIDIOUT__;
using HMIDIIN = HMIDIIN__*;
using HMIDIOUT = HMIDIOUT__*;

// A buffer header: 64 bytes. The service owns dwBytesRecorded and dwFlags while the header is
// queued; the rest belongs to its user.
struct MIDIHDR {
  std::uint8_t* lpData;
  std::uint32_t dwBufferLength;
  std::uint32_t dwBytesRecorded;
  std::uintptr_t dwUser;
  std::uint32_t dwFlags;
  std::uint32_t dwOffset;
  MIDIHDR* lpNext;               // free for the header's user once the service handed it back
  std::uintptr_t dwReserved[3];  // the service's own bookkeeping
};
static_assert(sizeof(MIDIHDR) == 64);
constexpr std::uint32_t MIDIHDR_SIZE = sizeof(MIDIHDR);

// Window handles; 0 is no window.
using HWND = std::uintptr_t;

constexpr std::uint32_t WM_QUERYENDSESSION = 17;
constexpr std::uint32_t WM_USER = 0x0400;

// Global memory handles; 0 is no block.
using HGLOBAL = std::uintptr_t;

constexpr std::uint32_t GMEM_MOVEABLE = 0x0002;
constexpr std::uint32_t GMEM_ZEROINIT = 0x0040;
constexpr std::uint32_t GMEM_DDESHARE = 0x2000;
constexpr std::uint32_t GMEM_SHARE = GMEM_DDESHARE;

// service thread: no allocation, no lock, no throw.
// Queues a message for the window's handler (platform/MessageWindow.h tells how). False only
// for an invalid window, or when the queue is full and the message carries a wParam or lParam
// (which a count cannot keep).
bool PostMessage(HWND wnd, std::uint32_t msg, std::uintptr_t wParam,
                 std::uintptr_t lParam) noexcept;

// Main thread: runs the window's handler at once and returns its Result (0 for no window).
std::intptr_t SendMessage(HWND wnd, std::uint32_t msg, std::uintptr_t wParam,
                          std::uintptr_t lParam);

}  // namespace velora

#endif
