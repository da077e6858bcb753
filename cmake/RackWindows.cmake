# The Windows build. Modules are named as on Windows (rackagent.dll, not
# librackagent.dll) and land in bin beside the programs, where the loader looks first.
find_package(Threads REQUIRED)
set(CMAKE_SHARED_LIBRARY_PREFIX "")
set(CMAKE_IMPORT_LIBRARY_PREFIX "")

# nlohmann-json is header-only: Debian's copy, seen through a folder that holds nothing
# else, since the host's /usr/include must not stand before the mingw headers.
find_path(RACK_NLOHMANN_DIR nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          REQUIRED)
set(RACK_WIN_INCLUDE ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${RACK_WIN_INCLUDE})
file(CREATE_LINK ${RACK_NLOHMANN_DIR}/nlohmann ${RACK_WIN_INCLUDE}/nlohmann SYMBOLIC)
add_library(nlohmann_json INTERFACE)
target_include_directories(nlohmann_json SYSTEM INTERFACE ${RACK_WIN_INCLUDE})
add_library(nlohmann_json::nlohmann_json ALIAS nlohmann_json)

add_subdirectory(platform)
add_subdirectory(common)
add_subdirectory(suite)
add_subdirectory(agent)
add_subdirectory(sim/bus)
add_subdirectory(host)
add_subdirectory(tests/wine/windows)
