# Toolchain for the 32-bit Windows build: Debian's mingw-w64 i686 cross compilers (the posix
# thread model, which GoogleTest needs), static runtime, and Wine to run what is built.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)

set(KELTO_MINGW_TRIPLE i686-w64-mingw32)
find_program(CMAKE_C_COMPILER NAMES ${KELTO_MINGW_TRIPLE}-gcc-posix REQUIRED)
find_program(CMAKE_CXX_COMPILER NAMES ${KELTO_MINGW_TRIPLE}-g++-posix REQUIRED)
find_program(CMAKE_RC_COMPILER NAMES ${KELTO_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target's root only; programs run on the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${KELTO_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# IEEE double arithmetic on SSE2, as the Windows compilers do by default: the x87 unit keeps
# intermediate results in extended precision, which changes what floating-point code computes.
set(CMAKE_C_FLAGS_INIT "-msse2 -mfpmath=sse")
set(CMAKE_CXX_FLAGS_INIT "-msse2 -mfpmath=sse")

# Self-contained executables: no libgcc, libstdc++ or winpthread DLLs beside them.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")

# Test programs run under Wine unless the caller chose another emulator.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR)
  find_program(KELTO_WINE NAMES wine)
  if(KELTO_WINE)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${KELTO_WINE})
  endif()
endif()
