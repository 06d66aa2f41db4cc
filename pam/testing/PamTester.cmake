# zq_pamtester_test(NAME <test> CASES <cases.py>)
# Registers a CTest run of pam/testing/pamtester_driver.py over a case file;
# the modules are found in the build tree. Under the sanitizers the ASan
# runtime is preloaded into pamtester ahead of libpam_wrapper.
function(zq_pamtester_test)
  cmake_parse_arguments(ZPT "" "NAME;CASES" "DEPENDS" ${ARGN})
  if(NOT ZQ_TESTS)
    return()
  endif()
  set(preload "")
  if(ZQ_SANITIZE)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libclang_rt.asan-${CMAKE_SYSTEM_PROCESSOR}.so
                    OUTPUT_VARIABLE preload OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  add_test(NAME ${ZPT_NAME}
           COMMAND /usr/bin/python3 ${ZQ_SOURCE_ROOT}/pam/testing/pamtester_driver.py
                   --build-dir ${CMAKE_BINARY_DIR} --cases ${ZPT_CASES} --preload "${preload}")
  set_tests_properties(${ZPT_NAME} PROPERTIES SKIP_RETURN_CODE 77 TIMEOUT 120 LABELS pamtester)
endfunction()
