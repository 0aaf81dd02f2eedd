# Sanitizer builds (the sanitize and tsan presets set VERAROVUV_SANITIZER_DEFAULTS): every
# program gets tests/support/sanitizer_defaults.cpp, so that the runtimes' options and the
# place of their reports reach programs started with an environment of the tests' own.
option(VERAROVUV_SANITIZER_DEFAULTS "Link sanitizer run-time defaults into every program" OFF)
set(SANITIZER_CHECK "")
if(VERAROVUV_SANITIZER_DEFAULTS)
  # Reports land under the build tree, which the test namespaces keep reachable; the
  # catch-all directory takes those of programs started without the per-test directory
  # (a root start relaunched through su), and the test user writes in both.
  set(SANITIZER_REPORT_DIR ${CMAKE_BINARY_DIR}/sanitizer-reports)
  file(MAKE_DIRECTORY ${SANITIZER_REPORT_DIR}/unattributed)
  execute_process(COMMAND chmod 1777 ${SANITIZER_REPORT_DIR}/unattributed)
  add_library(verarovuv_sanitizer_defaults OBJECT
    ${CMAKE_CURRENT_LIST_DIR}/sanitizer_defaults.cpp)
  # Called before the runtime has made its shadow memory: built without instrumentation.
  target_compile_options(verarovuv_sanitizer_defaults PRIVATE -fno-sanitize=all)
  target_compile_definitions(verarovuv_sanitizer_defaults PRIVATE
    VERAROVUV_SANITIZER_REPORT_DIR="${SANITIZER_REPORT_DIR}/unattributed")
  # Each test runs through the check that fails it when a report was left.
  set(SANITIZER_CHECK sh ${CMAKE_CURRENT_LIST_DIR}/sanitizer_check.sh ${SANITIZER_REPORT_DIR})
endif()

# Links the defaults into every executable defined in dir and below; called once, at the end.
function(verarovuv_link_sanitizer_defaults dir)
  if(NOT VERAROVUV_SANITIZER_DEFAULTS)
    return()
  endif()
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(t ${targets})
    get_target_property(type ${t} TYPE)
    if(t STREQUAL "xray_standin" OR t STREQUAL "verarovuv_standin")
      # The stand-in core (its program and its library) is a development tool, and the program judges the core by whether
      # it is still alive 0.2 s after its start: instrumented, it takes longer than that to
      # reject a bad configuration (0.36 s against 0.09 s on a loaded machine), and the
      # program's tests would no longer be about the program.
      target_compile_options(${t} PRIVATE -fno-sanitize=all)
      target_link_options(${t} PRIVATE -fno-sanitize=all)
    elseif(type STREQUAL "EXECUTABLE")
      target_link_libraries(${t} PRIVATE verarovuv_sanitizer_defaults)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(d ${subdirs})
    verarovuv_link_sanitizer_defaults(${d})
  endforeach()
endfunction()

# Sets var to the command prefix that runs the test name through the report check (nothing
# outside sanitizer builds).
function(sanitizer_check var name)
  if(SANITIZER_CHECK)
    set(${var} ${SANITIZER_CHECK} ${name} PARENT_SCOPE)
  else()
    set(${var} "" PARENT_SCOPE)
  endif()
endfunction()
