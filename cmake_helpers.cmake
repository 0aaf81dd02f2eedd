# verarovuv_module(name DEPS ...): a static library of every .cpp in the calling folder
# (minus EXCLUDE), or an interface library while the folder has none yet. Every module gets
# the project's include paths.
function(verarovuv_module name)
  cmake_parse_arguments(M "" "" "DEPS;EXCLUDE" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  foreach(ex ${M_EXCLUDE})
    list(REMOVE_ITEM sources ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_link_libraries(${name} PUBLIC verarovuv_includes ${M_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE verarovuv_includes ${M_DEPS})
  endif()
endfunction()
