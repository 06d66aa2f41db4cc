# Component helper: one library per folder, its tests in tests/, its fuzzers in fuzz/.
#
#   zq_component(NAME zq_text_utils
#                DEPS zq_environment          # libraries the component links (public)
#                TEST_DEPS ...                # extra libraries for its tests
#                [HEADER_ONLY] [SHARED] [NO_SANITIZE])
#
# Sources are the folder's *.cpp and *.c files; headers are included from the
# repository root ("common/text_utils/zq_string.h").

set(ZQ_SOURCE_ROOT ${CMAKE_CURRENT_LIST_DIR}/..)
cmake_path(NORMAL_PATH ZQ_SOURCE_ROOT)

function(zq_scan_components dir)
  if(NOT IS_DIRECTORY ${dir})
    return()
  endif()
  if(EXISTS ${dir}/CMakeLists.txt)
    add_subdirectory(${dir})
    return()
  endif()
  file(GLOB children LIST_DIRECTORIES true ${dir}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    get_filename_component(leaf ${child} NAME)
    if(IS_DIRECTORY ${child} AND NOT leaf MATCHES "^(tests|fuzz|build.*)$")
      zq_scan_components(${child})
    endif()
  endforeach()
endfunction()

function(zq_target_defaults target)
  target_compile_options(${target} PRIVATE ${ZQ_WARNINGS})
  target_include_directories(${target} PUBLIC ${ZQ_SOURCE_ROOT})
endfunction()

function(zq_component)
  cmake_parse_arguments(ZC "HEADER_ONLY;SHARED;NO_SANITIZE" "NAME;OUTPUT_NAME" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  if(NOT ZC_NAME)
    message(FATAL_ERROR "zq_component needs NAME")
  endif()
  if(ZC_SOURCES)
    set(srcs ${ZC_SOURCES})
  else()
    file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  endif()

  if(ZC_HEADER_ONLY OR NOT srcs)
    add_library(${ZC_NAME} INTERFACE)
    target_include_directories(${ZC_NAME} INTERFACE ${ZQ_SOURCE_ROOT})
    target_link_libraries(${ZC_NAME} INTERFACE ${ZC_DEPS})
  else()
    if(ZC_SHARED)
      add_library(${ZC_NAME} SHARED ${srcs})
    else()
      add_library(${ZC_NAME} STATIC ${srcs})
    endif()
    zq_target_defaults(${ZC_NAME})
    target_link_libraries(${ZC_NAME} PUBLIC ${ZC_DEPS})
    if(ZC_OUTPUT_NAME)
      set_target_properties(${ZC_NAME} PROPERTIES OUTPUT_NAME ${ZC_OUTPUT_NAME})
    endif()
  endif()

  if(ZQ_TESTS)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(tests)
      add_executable(${ZC_NAME}_tests ${tests})
      zq_target_defaults(${ZC_NAME}_tests)
      target_link_libraries(${ZC_NAME}_tests PRIVATE ${ZC_NAME} ${ZC_TEST_DEPS} GTest::gtest zq_test_main GTest::gmock)
      target_compile_definitions(${ZC_NAME}_tests PRIVATE
        ZQ_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/tests/data"
        ZQ_BINARY_DIR="${CMAKE_BINARY_DIR}")
      gtest_discover_tests(${ZC_NAME}_tests
        DISCOVERY_MODE PRE_TEST
        WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR}
        PROPERTIES TIMEOUT 300)
    endif()
  endif()

  if(ZQ_FUZZ)
    file(GLOB fuzzers CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/*.cpp)
    foreach(f IN LISTS fuzzers)
      get_filename_component(stem ${f} NAME_WE)
      add_executable(${stem} ${f})
      zq_target_defaults(${stem})
      target_compile_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_options(${stem} PRIVATE -fsanitize=fuzzer)
      target_link_libraries(${stem} PRIVATE ${ZC_NAME} ${ZC_TEST_DEPS})
      # A smoke run over the checked-in corpus in CI (146 fuzzers share two cores there);
      # longer runs by hand: build/test/<path>/<fuzzer> -max_total_time=600
      set(corpus ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/${stem})
      set(work ${CMAKE_CURRENT_BINARY_DIR}/corpus_${stem})
      file(MAKE_DIRECTORY ${work})
      # New inputs go to the build tree; the checked-in seeds are only read.
      set(args -max_total_time=2 -rss_limit_mb=1024 ${work})
      if(IS_DIRECTORY ${corpus})
        list(APPEND args ${corpus})
      endif()
      add_test(NAME fuzz.${stem} COMMAND ${stem} ${args})
      set_tests_properties(fuzz.${stem} PROPERTIES TIMEOUT 120 LABELS fuzz)
    endforeach()
  endif()
endfunction()

# A deliverable program: zq_program(NAME quenda SOURCES main.cpp DEPS ...)
function(zq_program)
  cmake_parse_arguments(ZP "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_executable(${ZP_NAME} ${ZP_SOURCES})
  zq_target_defaults(${ZP_NAME})
  target_link_libraries(${ZP_NAME} PRIVATE ${ZP_DEPS})
endfunction()
