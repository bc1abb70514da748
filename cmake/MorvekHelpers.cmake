# morvek_add_test(<name> SOURCES <files...> LIBS <targets...> [LABELS <labels...>])
# One GoogleTest executable; every test case in it becomes a ctest test.
function(morvek_add_test name)
  if(NOT MORVEK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;LABELS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  set(props "")
  if(T_LABELS)
    list(APPEND props LABELS "${T_LABELS}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    DISCOVERY_TIMEOUT 60
    PROPERTIES ${props})
endfunction()

# morvek_add_zone_test(<name> SOURCES <files...> LIBS <targets...>)
# A test that depends on the process's local time zone, run once per zone. Each run gets
# TZ and MORVEK_EXPECTED_OFFSET (the zone's offset east of UTC in seconds).
function(morvek_add_zone_test name)
  if(NOT MORVEK_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(T "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main Threads::Threads)
  foreach(case "UTC0=0" "XST-3=10800" "YST5=-18000" "ZST-5:45=20700")
    string(REPLACE "=" ";" parts "${case}")
    list(GET parts 0 zone)
    list(GET parts 1 offset)
    string(MAKE_C_IDENTIFIER "${zone}" zone_id)
    add_test(NAME ${name}.${zone_id} COMMAND ${name})
    set_tests_properties(${name}.${zone_id} PROPERTIES
      ENVIRONMENT "TZ=${zone};MORVEK_EXPECTED_OFFSET=${offset}")
  endforeach()
endfunction()

# morvek_system_library(<name> <item> <archive file name>)
# Defines morvek_lib_<name>, standing for a system library: it links <item> (the library's
# target or file), or, for a program whose MORVEK_STATIC_SYSTEM_LIBRARIES property is ON,
# the library's static archive found in the system's library folders. The self-extractor
# is such a program: it must run where none of these libraries is installed. A library
# without its archive is listed in MORVEK_MISSING_STATIC_LIBRARIES.
function(morvek_system_library name item archive)
  find_library(MORVEK_STATIC_LIBRARY_${name} NAMES ${archive})
  add_library(morvek_lib_${name} INTERFACE)
  if(MORVEK_STATIC_LIBRARY_${name})
    set(static "${MORVEK_STATIC_LIBRARY_${name}}")
    target_link_libraries(morvek_lib_${name} INTERFACE
      "$<IF:$<BOOL:$<TARGET_PROPERTY:MORVEK_STATIC_SYSTEM_LIBRARIES>>,${static},${item}>")
  else()
    target_link_libraries(morvek_lib_${name} INTERFACE ${item})
    set_property(GLOBAL APPEND PROPERTY MORVEK_MISSING_STATIC_LIBRARIES ${archive})
  endif()
endfunction()
