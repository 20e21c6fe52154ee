# The product profile: every value a maker sets to build their own release of
# LumoraSetup.exe, in this one file. The libraries take their values from
# here; set them with -D on the configure command line (README, "Building a
# release") or change the defaults below. Configure prints what is baked in.

# The program's version. The update client's user agent is "Kestrup/" and
# this text, so changing the version changes the user agent the update server
# sees. The version resource takes its first three numbers as FileVersion
# (with a fourth, 0) and the whole text as ProductVersion.
set(LUMORA_VERSION "5.14.0-pre.0" CACHE STRING "The program's version (major.minor.patch, an optional -suffix)")

# The names in the version resource (Properties -> Details of the .exe).
set(LUMORA_COMPANY_NAME "Varnex" CACHE STRING "CompanyName of the version resource")
set(LUMORA_PRODUCT_NAME "Lumora" CACHE STRING "ProductName of the version resource")
set(LUMORA_FILE_DESCRIPTION "Lumora Setup" CACHE STRING "FileDescription of the version resource")
set(LUMORA_COPYRIGHT "Copyright (C) Varnex" CACHE STRING "LegalCopyright of the version resource")

# The update server (plain HTTP: the descriptors and packages are signed).
set(LUMORA_UPDATE_HOST "posodobitve.varnex.si" CACHE STRING "Host name of the update server")
set(LUMORA_UPDATE_PORT 80 CACHE STRING "TCP port of the update server (plain HTTP)")

# Where crash reports go (HTTPS).
set(LUMORA_REPORT_HOST "porocila.varnex.si" CACHE STRING "Host name of the crash report server")
set(LUMORA_REPORT_PORT 443 CACHE STRING "TCP port of the crash report server (HTTPS)")

# The keys whose signatures the program accepts: Minisign public key files,
# ';'-separated (more than one while keys are rotated). The shipped file holds
# a key whose secret half does not exist; a maker builds with their own.
set(LUMORA_PLACEHOLDER_KEY_FILE ${CMAKE_CURRENT_LIST_DIR}/signature/keys/lumora-packages.pub)
set(LUMORA_TRUSTED_KEY_FILE ${LUMORA_PLACEHOLDER_KEY_FILE} CACHE STRING
    "Minisign public key files of the keys that sign descriptors and packages, ';'-separated")

# Behaviour beyond the specified program, each off by default (README's table
# of options); ./run.sh and the release instructions turn them on.
option(LUMORA_SIGNATURE_FRESHNESS
  "Refuse replayed signed files: verify the trusted comment, its file name and signing time, and bind packages to the descriptor"
  OFF)
set(LUMORA_SIGNATURE_NOT_BEFORE 0 CACHE STRING
    "With LUMORA_SIGNATURE_FRESHNESS: refuse files signed before this Unix time (seconds)")
option(LUMORA_DOWNLOAD_RESUME
  "Resume a broken package download from the bytes already there, within a run and from a partial file across runs"
  OFF)
option(LUMORA_SYSTEM_PROXY
  "Follow the user's proxy settings (automatic detection, configuration script, fixed proxy) besides WinHTTP's default"
  OFF)
option(LUMORA_FRIENDLY_ERRORS
  "Help for users and support when a run fails; for now only the log for support: one file per run in %TEMP% with the phases, URLs, answers, verification, installer command line and exit code (the error page is to come)"
  OFF)

if(NOT LUMORA_VERSION MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)(-[0-9A-Za-z.-]+)?$")
  message(FATAL_ERROR "LUMORA_VERSION must be major.minor.patch with an optional -suffix, not '${LUMORA_VERSION}'")
endif()
foreach(part 1 2 3)
  if(CMAKE_MATCH_${part} GREATER 65535)
    message(FATAL_ERROR "LUMORA_VERSION: each number must be at most 65535 (the version resource's limit)")
  endif()
endforeach()
set(LUMORA_VERSION_NUMBERS "${CMAKE_MATCH_1},${CMAKE_MATCH_2},${CMAKE_MATCH_3},0")
set(LUMORA_VERSION_DOTTED "${CMAKE_MATCH_1}.${CMAKE_MATCH_2}.${CMAKE_MATCH_3}.0")
foreach(port LUMORA_UPDATE_PORT LUMORA_REPORT_PORT)
  if(NOT ${port} MATCHES "^[0-9]+$" OR ${port} LESS 1 OR ${port} GREATER 65535)
    message(FATAL_ERROR "${port} must be a TCP port (1 to 65535), not '${${port}}'")
  endif()
endforeach()

# lumora_profile_summary(): what this build bakes in, printed by configure.
function(lumora_profile_summary)
  find_package(Python3 COMPONENTS Interpreter)
  set(key_ids "(not read: no Python)")
  if(Python3_Interpreter_FOUND)
    execute_process(
      COMMAND ${Python3_EXECUTABLE} ${PROJECT_SOURCE_DIR}/signature/make_trusted_keys.py --ids ${LUMORA_TRUSTED_KEY_FILE}
      OUTPUT_VARIABLE key_ids OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_VARIABLE key_error RESULT_VARIABLE key_status)
    if(NOT key_status EQUAL 0)
      message(FATAL_ERROR "LUMORA_TRUSTED_KEY_FILE: ${key_error}")
    endif()
  endif()
  set(options_on "")
  foreach(name LUMORA_SIGNATURE_FRESHNESS LUMORA_DOWNLOAD_RESUME LUMORA_SYSTEM_PROXY LUMORA_FRIENDLY_ERRORS)
    if(${name})
      list(APPEND options_on ${name})
    endif()
  endforeach()
  if(NOT options_on)
    set(options_on "none (the program as specified)")
  endif()
  list(JOIN options_on ", " options_on)
  message(STATUS "Product profile: ${LUMORA_PRODUCT_NAME} ${LUMORA_VERSION} (${LUMORA_COMPANY_NAME})")
  message(STATUS "  update server:   http://${LUMORA_UPDATE_HOST}:${LUMORA_UPDATE_PORT}/")
  message(STATUS "  report server:   https://${LUMORA_REPORT_HOST}:${LUMORA_REPORT_PORT}/")
  if(LUMORA_TRUSTED_KEY_FILE STREQUAL LUMORA_PLACEHOLDER_KEY_FILE)
    string(APPEND key_ids " (the shipped placeholder: set LUMORA_TRUSTED_KEY_FILE to the maker's key)")
  endif()
  message(STATUS "  trusted key ids: ${key_ids}")
  message(STATUS "  options on:      ${options_on}")
  if(LUMORA_SIGNATURE_FRESHNESS)
    message(STATUS "  signatures not before: ${LUMORA_SIGNATURE_NOT_BEFORE}")
  endif()
endfunction()
