# The project's version as a header (rack_version.h) for the programs' --version.
configure_file(${CMAKE_CURRENT_LIST_DIR}/rack_version.h.in ${CMAKE_BINARY_DIR}/generated/rack_version.h @ONLY)
add_library(rackversion INTERFACE)
target_include_directories(rackversion INTERFACE ${CMAKE_BINARY_DIR}/generated)
