# The Windows build with mingw-w64: included by the toolchain file of one architecture,
# which sets RACK_MINGW_ARCH (i686 or x86_64) first. The posix thread variant of the
# compilers (the default one knows no std::thread), and every runtime linked in
# statically: with only -static-libgcc -static-libstdc++ a module still imports
# libwinpthread-1.dll, which no Windows machine has.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${RACK_MINGW_ARCH})
set(RACK_MINGW_TRIPLE ${RACK_MINGW_ARCH}-w64-mingw32)

set(CMAKE_C_COMPILER ${RACK_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${RACK_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${RACK_MINGW_TRIPLE}-windres)
set(CMAKE_OBJDUMP ${RACK_MINGW_TRIPLE}-objdump)

set(CMAKE_FIND_ROOT_PATH /usr/${RACK_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static")
