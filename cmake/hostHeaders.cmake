# For the Windows cross-build: the header-only libraries Debian installs for the build machine
# (xxHash, CLI11), reached through a folder of links to just those headers, never the
# whole /usr/include; and GoogleTest built from the source Debian ships.
set(hostHeaders ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${hostHeaders})
foreach(header xxhash.h CLI)
  if(NOT EXISTS /usr/include/${header})
    message(FATAL_ERROR "/usr/include/${header} is missing: run scripts/test-windows.sh, which "
                        "installs it")
  endif()
  file(CREATE_LINK /usr/include/${header} ${hostHeaders}/${header} SYMBOLIC)
endforeach()

add_library(CLI11::CLI11 INTERFACE IMPORTED)
target_include_directories(CLI11::CLI11 SYSTEM INTERFACE ${hostHeaders})
set(XXHASH_INCLUDE_DIR ${hostHeaders})

if(VIRUDI_TESTS)
  set(gtest_force_shared_crt OFF)
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
  add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
