# The transfers window. Without a network namespace the cases that need a
# velmora-cli peer skip; test_transfers_netns runs all of them inside one.
add_executable(test_transfers ${CMAKE_CURRENT_LIST_DIR}/test_transfers.cpp)
target_link_libraries(test_transfers PRIVATE Velmora::Ui vl_uitest Qt6::Test)
add_test(NAME test_transfers COMMAND test_transfers)
set_tests_properties(test_transfers PROPERTIES
  LABELS ui
  TIMEOUT 120
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
add_test(NAME test_transfers_netns
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run -- $<TARGET_FILE:test_transfers>)
set_tests_properties(test_transfers_netns PROPERTIES
  LABELS "ui;netns"
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
