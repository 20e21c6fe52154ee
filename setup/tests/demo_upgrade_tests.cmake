# The demo product's major upgrade under Wine's msiexec (demo_upgrade_test.py):
# version 2 over version 1 leaves one "Lumora Demo" in the list of programs.
# It needs wixl and Wine, not the program. A prefix of its own: the test
# installs and removes the product, and the e2e cases swap the msiexec.exe of
# theirs for a stand-in. The package is the one the build's program asks
# for, in a prefix of the program's architecture.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(demo_upgrade_work ${CMAKE_BINARY_DIR}/setup-demo-upgrade)
if(LUMORA_PROGRAM_64)
  set(demo_upgrade_architecture .x64)
else()
  set(demo_upgrade_architecture .Win32)
endif()
add_test(NAME setup_demo_upgrade_prefix
  COMMAND ${LUMORA_SCRIPTS}/wine-prefix.sh ${demo_upgrade_work}/wineprefix ${LUMORA_TEST_PREFIX_ARCH})
set_tests_properties(setup_demo_upgrade_prefix PROPERTIES
  FIXTURES_SETUP setup_demo_upgrade_wine LABELS setup TIMEOUT 300)
add_test(NAME setup_demo_major_upgrade
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/demo_upgrade_test.py)
set_tests_properties(setup_demo_major_upgrade PROPERTIES
  LABELS setup TIMEOUT 300 FIXTURES_REQUIRED setup_demo_upgrade_wine
  ENVIRONMENT "DEMO_WORK=${demo_upgrade_work}/packages;DEMO_FOLDER=${PROJECT_SOURCE_DIR}/setup/demo;DEMO_ARCHITECTURE=${demo_upgrade_architecture};DEMO_WINE_RUN=${LUMORA_SCRIPTS}/wine-run.sh;WINEPREFIX=${demo_upgrade_work}/wineprefix")
