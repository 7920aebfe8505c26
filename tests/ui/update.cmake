# The update dialog and the check schedule, and the whole update from the
# manifest check to the relaunched program.
#
# These executables trust the RFC 8032 TEST 1 key (vl_update_testkey), so the
# tests can sign manifests. vl_ui links the program's own update library, and
# the two cannot meet in one executable: the dialog's sources are compiled in
# directly. Each test has a program folder of its own, since update.ini and
# the updater helper live next to the executable.
set(VL_UPDATE_DIALOG_SOURCES
    ${PROJECT_SOURCE_DIR}/ui/update/uupdatedlg.h ${PROJECT_SOURCE_DIR}/ui/update/uupdatedlg.cpp
    ${PROJECT_SOURCE_DIR}/ui/ushell.h ${PROJECT_SOURCE_DIR}/ui/ushell.cpp
    ${PROJECT_SOURCE_DIR}/ui/uprompts.h ${PROJECT_SOURCE_DIR}/ui/uprompts.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scriptedprompts.h ${CMAKE_CURRENT_LIST_DIR}/scriptedprompts.cpp
    ${PROJECT_SOURCE_DIR}/ui/utext.h ${PROJECT_SOURCE_DIR}/ui/utext.cpp
    ${PROJECT_SOURCE_DIR}/tests/update/updatetest.h ${PROJECT_SOURCE_DIR}/tests/update/updatetest.cpp)

function(vl_update_ui_test name)
  add_executable(${name} ${name}.cpp ${VL_UPDATE_DIALOG_SOURCES})
  target_link_libraries(${name} PRIVATE vl_update_testkey vl_signtool vl_testsupport
                                        PkgConfig::LIBZIP Qt6::Widgets Qt6::Test)
  set_target_properties(${name} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}/${name})
endfunction()

# Given manifests and packages through a stand-in for curl: no network.
vl_update_ui_test(test_update_dialog)
add_test(NAME test_update_dialog COMMAND test_update_dialog)
set_tests_properties(test_update_dialog PROPERTIES
  LABELS ui
  TIMEOUT 120
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# The real curl against a local HTTPS server with a private test CA, the real
# updater helper, a throw-away installation: inside a network namespace.
if(NOT WIN32)
  vl_update_ui_test(test_update_e2e)
  target_compile_definitions(test_update_e2e PRIVATE VLUPDATER_PATH="$<TARGET_FILE:vlupdater>")
  add_dependencies(test_update_e2e vlupdater)
  add_test(NAME test_update_e2e
           COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run -- $<TARGET_FILE:test_update_e2e>)
  set_tests_properties(test_update_e2e PROPERTIES
    LABELS "ui;netns"
    TIMEOUT 300
    SKIP_RETURN_CODE 77
    ENVIRONMENT QT_QPA_PLATFORM=offscreen)
endif()
