# verarovuv_module(name DEPS ...): a static library of every .cpp in the calling folder, with
# the project's include paths.
function(verarovuv_module name)
  cmake_parse_arguments(M "" "" "DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${sources})
  target_link_libraries(${name} PUBLIC verarovuv_includes ${M_DEPS})
endfunction()
