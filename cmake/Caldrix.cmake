# caldrix_library(<target> DIR <dir> [DEPS <targets...>])
# One static library from every source under <dir>; include root is the project
# root so headers are included as "daemon/foundation/X.h".
function(caldrix_library target)
  cmake_parse_arguments(ARG "" "DIR" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS
    ${ARG_DIR}/*.cpp ${ARG_DIR}/*.c ${ARG_DIR}/*.h)
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${ARG_DEPS})
endfunction()

# caldrix_tests(DIR <dir> DEPS <targets...>)
# One GoogleTest executable per *_test.cpp under <dir>, so that work on one
# test file never breaks the build of another. Its tests carry the folder as a
# ctest label (daemon_operations, e2e, ...), so runs can pick folders.
function(caldrix_tests)
  cmake_parse_arguments(ARG "" "DIR" "DEPS;RUNTIME" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${ARG_DIR}/*_test.cpp)
  file(GLOB support CONFIGURE_DEPENDS ${ARG_DIR}/support/*.cpp)
  foreach(t ${tests})
    get_filename_component(name ${t} NAME_WE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${ARG_DIR})
    string(REPLACE "/" "_" prefix "${rel}")
    set(exe "t_${prefix}_${name}")
    add_executable(${exe} ${t} ${support})
    target_link_libraries(${exe} PRIVATE ${ARG_DEPS} cx_testsupport GTest::gtest GTest::gmock)
    set_target_properties(${exe} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
    # Programs the test starts as child processes are built before it.
    foreach(r ${ARG_RUNTIME})
      if(TARGET ${r})
        add_dependencies(${exe} ${r})
      endif()
    endforeach()
    gtest_discover_tests(${exe}
      WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
      DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "CALDRIX_BUILD_DIR=${CMAKE_BINARY_DIR}\\;CALDRIX_SOURCE_DIR=${PROJECT_SOURCE_DIR}\\;QT_QPA_PLATFORM=offscreen"
                 TIMEOUT 900
                 LABELS ${prefix})
  endforeach()
endfunction()

# Copies a program's resource folder next to the build's bin/, as it is installed.
function(caldrix_resources program srcdir)
  file(GLOB_RECURSE files CONFIGURE_DEPENDS ${srcdir}/*)
  set(outs)
  foreach(f ${files})
    file(RELATIVE_PATH rel ${srcdir} ${f})
    set(out ${CALDRIX_SHARE_DIR}/${program}/${rel})
    add_custom_command(OUTPUT ${out} COMMAND ${CMAKE_COMMAND} -E copy_if_different ${f} ${out} DEPENDS ${f})
    list(APPEND outs ${out})
  endforeach()
  add_custom_target(resources_${program} ALL DEPENDS ${outs})
endfunction()
