# 32-bit Windows, the agent's own target (preset win32).
set(RACK_MINGW_ARCH i686)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-w64.cmake)
