# Test tiers are ctest labels, so a developer runs the fast ones and CI runs all:
#   unit     one library at a time, private roots, loopback only, no program of others
#   gui      windows driven headless, with screenshots
#   peer     a real third-party program on the other side (chronyd, danted, LibreOffice,
#            xlrd/xlwt, ufw)
#   e2e      our real binaries as whole programs
#   package  the Debian packages
#   system   the packages in a booted Debian container
#   fuzz     every fuzz target's corpus replayed once
include(GoogleTest)

# sdr_discover_tests(<target> TIER <tier> [PEER_TESTS <gtest pattern>...]
#                    [LOCKED_TESTS <gtest pattern>... LOCK <resource>] [TIMEOUT <s>])
# Registers the target's tests under its tier; the tests that PEER_TESTS matches are
# labelled peer instead. LOCKED_TESTS hold LOCK while they run (a fixed port, the firewall
# namespace): nothing else that holds it runs beside them.
function(sdr_discover_tests target)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIER;TIMEOUT;LOCK" "PEER_TESTS;LOCKED_TESTS")
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(_groups)
  set(_rest)
  if(ARG_LOCKED_TESTS)
    list(JOIN ARG_LOCKED_TESTS ":" _locked)
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${_locked}"
      PROPERTIES LABELS peer TIMEOUT ${ARG_TIMEOUT} RESOURCE_LOCK ${ARG_LOCK})
    list(APPEND _rest ${ARG_LOCKED_TESTS})
  endif()
  if(ARG_PEER_TESTS)
    list(JOIN ARG_PEER_TESTS ":" _peer)
    if(_rest)
      list(JOIN _rest ":" _excluded)
      set(_peer "${_peer}-${_excluded}")
    endif()
    gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${_peer}"
      PROPERTIES LABELS peer TIMEOUT ${ARG_TIMEOUT})
    list(APPEND _rest ${ARG_PEER_TESTS})
  endif()
  set(_filter "")
  if(_rest)
    list(JOIN _rest ":" _excluded)
    set(_filter "-${_excluded}")
  endif()
  gtest_discover_tests(${target} DISCOVERY_TIMEOUT 60 TEST_FILTER "${_filter}"
    PROPERTIES LABELS ${ARG_TIER} TIMEOUT ${ARG_TIMEOUT})
endfunction()

# One test program per test folder, every *_test.cpp in it:
#   sdr_test_folder(<target> <libraries>... [TIER <tier>] [PEER_TESTS ...] [LOCKED_TESTS ...
#                   LOCK <resource>])
function(sdr_test_folder name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "TIER;LOCK" "PEER_TESTS;LOCKED_TESTS")
  file(GLOB _sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(NOT _sources)
    return()
  endif()
  if(NOT ARG_TIER)
    set(ARG_TIER unit)
  endif()
  add_executable(${name} ${_sources})
  target_link_libraries(${name} PRIVATE ${ARG_UNPARSED_ARGUMENTS} GTest::gtest GTest::gmock
    GTest::gtest_main)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tests)
  sdr_warnings(${name})
  set(_extra)
  if(ARG_PEER_TESTS)
    list(APPEND _extra PEER_TESTS ${ARG_PEER_TESTS})
  endif()
  if(ARG_LOCKED_TESTS)
    list(APPEND _extra LOCKED_TESTS ${ARG_LOCKED_TESTS} LOCK ${ARG_LOCK})
  endif()
  sdr_discover_tests(${name} TIER ${ARG_TIER} ${_extra})
endfunction()
