# The unit tests as Windows executables, run under Wine by CTest. Debian has no MinGW build of
# googletest, so it is built here from its packaged sources.
set(gtest_disable_pthreads ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)

# The emulator is one program without arguments (test discovery drops them): run.sh bound to
# this build's own prefix.
set(wine_run ${CMAKE_BINARY_DIR}/wine/run)
file(CONFIGURE OUTPUT ${wine_run}
    CONTENT "#!/bin/sh\nexec '${CMAKE_CURRENT_LIST_DIR}/run.sh' '${CMAKE_BINARY_DIR}/wine' \"$@\"\n")
file(CHMOD ${wine_run} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${wine_run})
