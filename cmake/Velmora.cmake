# Small helpers that keep each folder's CMakeLists to a few lines.

# vl_add_module(<name> <Alias> SOURCES ... [PUBLIC_LINK ...] [PRIVATE_LINK ...])
# One static library per folder, includes rooted at the repository.
function(vl_add_module name alias)
  cmake_parse_arguments(M "" "" "SOURCES;PUBLIC_LINK;PRIVATE_LINK" ${ARGN})
  add_library(${name} STATIC ${M_SOURCES})
  add_library(Velmora::${alias} ALIAS ${name})
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${name} PUBLIC ${M_PUBLIC_LINK} PRIVATE ${M_PRIVATE_LINK})
endfunction()

# vl_add_test(<name> SOURCES ... [LINK ...] [NETNS] [TIMEOUT s] [LABELS ...])
# One test executable per test file. NETNS runs it inside a private network
# namespace (tests/support/vlns), so no test traffic leaves the machine.
function(vl_add_test name)
  cmake_parse_arguments(T "NETNS" "TIMEOUT" "SOURCES;LINK;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LINK} vl_testsupport GTest::gtest GTest::gtest_main)
  if(VL_WINE_TESTS)
    # A Windows program's sockets belong to its wineserver: every test gets
    # a namespace of its own with a wineserver started inside it.
    set(T_NETNS ON)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run --
                                  ${PROJECT_SOURCE_DIR}/tests/support/vlwine $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS netns wine)
  elseif(T_NETNS)
    add_test(NAME ${name} COMMAND ${PROJECT_SOURCE_DIR}/tests/support/vlns run -- $<TARGET_FILE:${name}>)
    list(APPEND T_LABELS netns)
  else()
    add_test(NAME ${name} COMMAND ${name})
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  set_tests_properties(${name} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS "${T_LABELS}")
  if(VL_WINE_TESTS)
    # One booted Wine prefix per ctest run, copied by each test (tests/CMakeLists.txt).
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix
                                            ENVIRONMENT VL_WINE_TEMPLATE=${VL_WINE_TEMPLATE})
  endif()
  if(T_NETNS)
    # vlns exits 77 where namespaces are not allowed: reported as skipped.
    set_tests_properties(${name} PROPERTIES SKIP_RETURN_CODE 77)
  endif()
endfunction()

# vl_windows_resources(<target> <description>): on Windows, the program's
# icon (ui/resources/velmora.ico, what Explorer and the taskbar show for the
# .exe), its version information (the file's Properties > Details) and its
# application manifest (cmake/app.manifest.in: supported systems, DPI
# awareness, long paths, common controls, asInvoker) are compiled into
# <target> by windres (the RC language, enabled for Windows in the top
# CMakeLists.txt). Nothing elsewhere.
function(vl_windows_resources target description)
  if(NOT WIN32)
    return()
  endif()
  set(VL_RC_DESCRIPTION "${description}")
  set(VL_RC_FILE "${target}${CMAKE_EXECUTABLE_SUFFIX}")
  set(VL_RC_ICON "${PROJECT_SOURCE_DIR}/ui/resources/velmora.ico")
  # Letters, digits and dots only in an assembly name.
  string(REGEX REPLACE "[^A-Za-z0-9.]" "." VL_RC_NAME "${target}")
  set(VL_RC_MANIFEST ${CMAKE_CURRENT_BINARY_DIR}/${target}.manifest)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/app.manifest.in ${VL_RC_MANIFEST} @ONLY)
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/version.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
  # windres reads the icon and the manifest itself: a new one must rebuild
  # the resource.
  set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${VL_RC_ICON} ${VL_RC_MANIFEST})
endfunction()
