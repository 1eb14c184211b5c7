# Cross-builds Velora for 64-bit Windows with MinGW-w64 (posix thread model, so std::thread
# and std::mutex work). Everything is linked statically: velora.exe needs only the DLLs that
# every Windows installation has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VELORA_MINGW_PREFIX x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VELORA_MINGW_PREFIX}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VELORA_MINGW_PREFIX}-g++-posix)
set(CMAKE_RC_COMPILER ${VELORA_MINGW_PREFIX}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VELORA_MINGW_PREFIX})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# -static also pulls winpthread in statically; the two others keep the runtime out of DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
