# The broadcast dialog: a real engine and velmora-cli peers inside a private
# network namespace.
add_executable(test_broadcast ${CMAKE_CURRENT_LIST_DIR}/test_broadcast.cpp)
target_link_libraries(test_broadcast PRIVATE Velmora::Ui vl_uitest Qt6::Test)
add_test(NAME test_broadcast
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run -- $<TARGET_FILE:test_broadcast>)
set_tests_properties(test_broadcast PROPERTIES
  LABELS "ui;netns"
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
