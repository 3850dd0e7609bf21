# Windows image files (PE) for the machine's modules and programs: headers and resources only,
# made at build time by the MinGW binutils (windres for the resources, as for an empty code
# section, ld for the image), so they are real images that `file` and `objdump -p` read.
#
# zelvo_module_image(<name> FILE <file name> BITS <32|64> [DLL] [VERSION <a.b.c.d>]
#                    [DESCRIPTION <text>] [SOURCE <resource script>] [COMPANION <shared object target>])
# Makes ${CMAKE_CURRENT_BINARY_DIR}/images/<file name> (target <name>), with a version resource
# when VERSION is given, or with the resources of a script of its own (SOURCE). With COMPANION, the module table's loader finds that target's shared
# object beside the image as "<file name>.so" (Platform/modules/MachineModules.h), and
# `zelvo-machine install` lays both into the machine's program folder.
set(ZELVO_MODULE_IMAGE_RC "${CMAKE_CURRENT_LIST_DIR}/ModuleImage.rc.in")

find_program(ZELVO_MINGW32_WINDRES i686-w64-mingw32-windres)
find_program(ZELVO_MINGW64_WINDRES x86_64-w64-mingw32-windres)

function(zelvo_module_image name)
  cmake_parse_arguments(A "DLL" "FILE;BITS;VERSION;DESCRIPTION;SOURCE;COMPANION" "" ${ARGN})
  if(A_BITS STREQUAL "32")
    set(prefix i686-w64-mingw32)
  elseif(A_BITS STREQUAL "64")
    set(prefix x86_64-w64-mingw32)
  else()
    message(FATAL_ERROR "zelvo_module_image(${name}): BITS is 32 or 64")
  endif()
  if(NOT ZELVO_MINGW32_WINDRES OR NOT ZELVO_MINGW64_WINDRES)
    message(FATAL_ERROR "zelvo_module_image needs binutils-mingw-w64 (bash tools/setup installs it)")
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/images/${name}.work")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/images/${A_FILE}")
  file(MAKE_DIRECTORY "${work}")
  # The resource script: a version resource when there is a version, else none at all.
  if(A_SOURCE)
    configure_file("${A_SOURCE}" "${work}/image.rc" COPYONLY)
  elseif(A_VERSION)
    string(REPLACE "." ";" parts "${A_VERSION}")
    list(LENGTH parts count)
    if(NOT count EQUAL 4)
      message(FATAL_ERROR "zelvo_module_image(${name}): VERSION is a.b.c.d")
    endif()
    string(REPLACE "." "," IMAGE_VERSION_COMMAS "${A_VERSION}")
    set(IMAGE_VERSION "${A_VERSION}")
    set(IMAGE_FILE "${A_FILE}")
    set(IMAGE_DESCRIPTION "${A_DESCRIPTION}")
    if(A_DLL)
      set(IMAGE_FILETYPE 2)
    else()
      set(IMAGE_FILETYPE 1)
    endif()
    configure_file("${ZELVO_MODULE_IMAGE_RC}" "${work}/image.rc" @ONLY)
  endif()
  set(kind --subsystem windows)
  if(A_DLL)
    set(kind --dll)
  endif()
  # An image without resources is linked from the empty code section alone.
  set(resources)
  set(depends)
  set(windres)
  if(A_SOURCE OR A_VERSION)
    set(resources resources.o)
    set(depends "${work}/image.rc")
    set(windres COMMAND ${prefix}-windres --preprocessor=cpp -O coff -i image.rc -o resources.o)
  endif()
  add_custom_command(OUTPUT "${out}"
    ${windres}
    COMMAND ${prefix}-as /dev/null -o code.o
    COMMAND ${prefix}-ld ${kind} --no-insert-timestamp -s -e 0 -o "${out}" code.o ${resources}
    DEPENDS ${depends}
    WORKING_DIRECTORY "${work}"
    COMMENT "Making the image ${A_FILE}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_target_properties(${name} PROPERTIES ZELVO_IMAGE_FILE "${out}")
  if(A_COMPANION)
    add_dependencies(${name} ${A_COMPANION})
    set_property(GLOBAL APPEND PROPERTY ZELVO_SUITE_PROGRAMS "${A_FILE}\t${out}")
    set_property(GLOBAL APPEND PROPERTY ZELVO_SUITE_PROGRAMS "${A_FILE}.so\t$<TARGET_FILE:${A_COMPANION}>")
    set_property(GLOBAL APPEND PROPERTY ZELVO_SUITE_TARGETS ${name})
  endif()
endfunction()

# zelvo_message_file(<name> FILE <file name> SOURCE <message text (.mc)> [BITS <32|64>] [EXE])
# Makes ${CMAKE_CURRENT_BINARY_DIR}/images/<file name> (target <name>): a resource-only image
# whose message table windmc compiles from the message text (UTF-16 entries), as a system's
# message files are.
function(zelvo_message_file name)
  cmake_parse_arguments(A "EXE" "FILE;SOURCE;BITS" "" ${ARGN})
  set(kind --dll)
  if(A_EXE)
    set(kind --subsystem windows)
  endif()
  if(NOT A_BITS OR A_BITS STREQUAL "32")
    set(prefix i686-w64-mingw32)
  else()
    set(prefix x86_64-w64-mingw32)
  endif()
  if(NOT ZELVO_MINGW32_WINDRES OR NOT ZELVO_MINGW64_WINDRES)
    message(FATAL_ERROR "zelvo_message_file needs binutils-mingw-w64 (bash tools/setup installs it)")
  endif()
  set(work "${CMAKE_CURRENT_BINARY_DIR}/images/${name}.work")
  set(out "${CMAKE_CURRENT_BINARY_DIR}/images/${A_FILE}")
  file(MAKE_DIRECTORY "${work}")
  add_custom_command(OUTPUT "${out}"
    COMMAND ${CMAKE_COMMAND} -E copy "${A_SOURCE}" messages.mc
    COMMAND ${prefix}-windmc -U messages.mc
    COMMAND ${prefix}-windres --preprocessor=cpp -O coff -i messages.rc -o resources.o
    COMMAND ${prefix}-as /dev/null -o code.o
    COMMAND ${prefix}-ld ${kind} --no-insert-timestamp -s -e 0 -o "${out}" code.o resources.o
    DEPENDS "${A_SOURCE}"
    WORKING_DIRECTORY "${work}"
    COMMENT "Making the message file ${A_FILE}"
    VERBATIM)
  add_custom_target(${name} ALL DEPENDS "${out}")
  set_target_properties(${name} PROPERTIES ZELVO_IMAGE_FILE "${out}")
endfunction()
