# The settings dialog: a settings file in a temporary folder, no network.
# (test_settings is the settings file's own test in tests/storage.)
add_executable(test_settings_dialog ${CMAKE_CURRENT_LIST_DIR}/test_settings.cpp)
target_link_libraries(test_settings_dialog PRIVATE Velmora::Ui vl_uitest Qt6::Test)
add_test(NAME test_settings_dialog COMMAND test_settings_dialog)
set_tests_properties(test_settings_dialog PROPERTIES
  LABELS ui
  TIMEOUT 120
  ENVIRONMENT QT_QPA_PLATFORM=offscreen)
