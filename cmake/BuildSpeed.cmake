# How fast the build runs, never what it makes: a compiler cache and a faster linker where the
# host has them, each optional, so a machine without them builds the same programs.

# ccache with its default cache. The cache is keyed on paths relative to the source folder and
# not on the build folder, so a fresh clone elsewhere (CI's) reuses a session's own builds.
option(ZELVO_CCACHE "Compile through ccache when it is installed" ON)
if(ZELVO_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  find_program(ZELVO_CCACHE_PROGRAM ccache)
  if(ZELVO_CCACHE_PROGRAM)
    # Depend mode hashes the compiler's own list of headers (-MD) instead of running the
    # preprocessor a second time, so a cold cache costs the build next to nothing.
    set(_zelvo_launcher env "CCACHE_BASEDIR=${PROJECT_SOURCE_DIR}" CCACHE_NOHASHDIR=true CCACHE_DEPEND=true
                        CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
                        "${ZELVO_CCACHE_PROGRAM}")
    set(CMAKE_C_COMPILER_LAUNCHER ${_zelvo_launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${_zelvo_launcher})
  endif()
endif()

# mold links the test programs, each of which carries much of the machine, many times faster
# than the default linker.
set(ZELVO_LINKER "mold" CACHE STRING "Linker passed as -fuse-ld= when installed (empty: the compiler's default)")
if(ZELVO_LINKER)
  find_program(ZELVO_LINKER_PROGRAM ${ZELVO_LINKER})
  if(ZELVO_LINKER_PROGRAM)
    add_link_options(-fuse-ld=${ZELVO_LINKER})
  endif()
endif()
