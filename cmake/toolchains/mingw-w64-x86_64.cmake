# 64-bit Windows (preset win64): the same sources, for a Wine that runs no 32-bit
# programs (a kernel without 32-bit emulation).
set(RACK_MINGW_ARCH x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
