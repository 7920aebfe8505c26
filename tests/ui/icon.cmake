# The program's icon: from its PNGs alone, as Qt without SVG support shows
# it (--without-plugins), and its PNGs and .ico against the SVG.
vl_ui_test(test_icon test_icon.cpp)
target_compile_definitions(test_icon PRIVATE VL_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
add_test(NAME test_icon_without_svg COMMAND test_icon --without-plugins iconDrawsTheBubbleAtEverySize)
set_tests_properties(test_icon_without_svg PROPERTIES LABELS ui TIMEOUT 120 ENVIRONMENT QT_QPA_PLATFORM=offscreen)
