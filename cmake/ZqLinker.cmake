# Links with lld where clang can use it: the test build links some 250 programs,
# sanitizer-instrumented, and lld links each about three times as fast as the BFD linker.
option(ZQ_LLD "Link with lld when the compiler is clang and lld is installed" ON)
if(ZQ_LLD AND CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  include(CheckLinkerFlag)
  check_linker_flag(CXX -fuse-ld=lld ZQ_HAVE_LLD)
  if(ZQ_HAVE_LLD)
    add_link_options(-fuse-ld=lld)
  endif()
endif()
