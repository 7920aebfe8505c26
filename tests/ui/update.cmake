# The update dialog and the check schedule, and the whole update from the
# manifest check to the relaunched program.
#
# These executables trust the RFC 8032 TEST 1 key (set at run time), so the
# tests can sign manifests. Each test has a program folder of its own, since
# update.ini and the updater helper live next to the executable.
function(vl_update_ui_test name)
  add_executable(${name} ${name}.cpp ${PROJECT_SOURCE_DIR}/tests/update/updatetest.h
                         ${PROJECT_SOURCE_DIR}/tests/update/updatetest.cpp)
  target_link_libraries(${name} PRIVATE Velmora::Ui vl_uiscript vl_signtool vl_testsupport
                                        PkgConfig::LIBZIP Qt6::Test)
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
