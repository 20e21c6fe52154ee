# Reproducible Windows programs: two builds of the same commit and options,
# in any two folders, give the same bytes, so anyone can check a release
# against the source (README, "Checking a release against the source").
#
# What would differ, and what keeps it out:
# - the source and build folders, which GCC writes into the debug
#   information and into __FILE__: mapped to "." and "build";
# - the time and owner of each archive member: ar and ranlib in deterministic
#   mode (Debian's binutils default, said here for toolchains built otherwise);
# - the PE time stamp, the link time, which objcopy sets anew when it strips:
#   replaced by a hash of the shipped image (scripts/pe-build-stamp.py), so it
#   still tells builds apart for the crash reports and the symbol store.
# windres writes no time into the resources (their directory stamps are 0).
if(NOT WIN32)
  return()
endif()

find_package(Python3 REQUIRED COMPONENTS Interpreter)

# GCC tries the maps given last first: the build folder, which may lie inside
# the source folder, comes last.
add_compile_options(-ffile-prefix-map=${CMAKE_SOURCE_DIR}=. -ffile-prefix-map=${CMAKE_BINARY_DIR}=build)

foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "<CMAKE_AR> qcD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "<CMAKE_AR> qD <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "<CMAKE_RANLIB> -D <TARGET>")
endforeach()

# lumora_ship_stripped(<target>): the program is shipped stripped; its
# unstripped twin <name>.full.exe stays beside it for the report reader, which
# names the functions of a crash report's frames from its debug information.
# Both get the hash of the stripped image as their PE time stamp: the key a
# report finds its build by in the symbol store.
function(lumora_ship_stripped target)
  set(full $<TARGET_FILE_DIR:${target}>/$<TARGET_FILE_BASE_NAME:${target}>.full.exe)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy $<TARGET_FILE:${target}> ${full}
    COMMAND ${CMAKE_OBJCOPY} --strip-all $<TARGET_FILE:${target}>
    COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/pe-build-stamp.py $<TARGET_FILE:${target}> ${full}
    COMMENT "Stripping ${target}, keeping ${target}.full.exe, stamping both with the image's hash"
    VERBATIM)
endfunction()
