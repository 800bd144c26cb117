# The test set-up of the 32-bit targets (included by tests/CMakeLists.txt
# when cross-compiling).
#
# GoogleTest and GoogleMock are built from the Debian source package
# (/usr/src/googletest) with the current toolchain, under the names that
# find_package(GTest) gives the native build.
set(PLC_GOOGLETEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources")
if(NOT EXISTS ${PLC_GOOGLETEST_SOURCE}/CMakeLists.txt)
  message(FATAL_ERROR "GoogleTest sources not found in ${PLC_GOOGLETEST_SOURCE} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
# GoogleTest's own code is not held to the project's warning flags: those
# belong to the project's targets only (cmake/warnings.cmake).
add_subdirectory(${PLC_GOOGLETEST_SOURCE} ${PROJECT_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
foreach(lib gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# plc_target32_test(<test>): what every suite needs on a 32-bit target.
#
# Under Wine, all suites share one prefix and so one wineserver. Each
# runtime has a scan timer of its own (only the first holds the name
# "WaitableTimer"), so suites run side by side; they wait for the prefix to
# exist (the wine_prefix fixture below), since Wine creating one prefix from
# several processes at once is unreliable.
function(plc_target32_test name)
  if(WIN32)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED wine_prefix)
  endif()
endfunction()

if(WIN32 AND CMAKE_CROSSCOMPILING_EMULATOR)
  # Creates the prefix once (or finds it made already): a first start takes
  # some seconds, later ones a fraction of that.
  add_test(NAME wine_prefix COMMAND ${CMAKE_CROSSCOMPILING_EMULATOR} cmd /c exit 0)
  set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300)
endif()
