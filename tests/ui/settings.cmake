# The settings dialog: a settings file in a temporary folder, no network.
# (test_settings is the settings file's own test in tests/storage.)
vl_ui_test(test_settings_dialog test_settings.cpp)
