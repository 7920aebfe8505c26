# The image viewer and the pasted-screenshot preview: no network.
add_executable(test_imageview ${CMAKE_CURRENT_LIST_DIR}/test_imageview.cpp)
target_link_libraries(test_imageview PRIVATE Velmora::Ui Qt6::Test)
add_test(NAME test_imageview COMMAND test_imageview)
set_tests_properties(test_imageview PROPERTIES
  LABELS ui
  TIMEOUT 120
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)

# A screenshot pasted into a chat window reaches a velmora-cli peer.
add_executable(test_imageview_net ${CMAKE_CURRENT_LIST_DIR}/test_imageview_net.cpp)
target_link_libraries(test_imageview_net PRIVATE Velmora::Ui vl_uitest Qt6::Test)
add_test(NAME test_imageview_net
         COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run -- $<TARGET_FILE:test_imageview_net>)
set_tests_properties(test_imageview_net PROPERTIES
  LABELS "ui;netns"
  TIMEOUT 300
  SKIP_RETURN_CODE 77
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
