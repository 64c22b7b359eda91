# Fails the configure when a file of the layer in folder includes a header of the project
# from a folder that is neither the layer's own nor one of the layers it depends on
# (directly or through them): the arrows between layers point down only.
function(cc_check_layer_includes folder allowed files)
  foreach(file IN LISTS files)
    file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^[^\"]*\"([^\"]+)\".*$" "\\1" included "${line}")
      get_filename_component(included_folder "${included}" DIRECTORY)
      # Only the project's own headers: those a layer reaches by their path from the top.
      if(NOT included_folder OR NOT EXISTS ${PROJECT_SOURCE_DIR}/${included})
        continue()
      endif()
      if(NOT included_folder IN_LIST allowed)
        file(RELATIVE_PATH shown ${PROJECT_SOURCE_DIR} ${file})
        list(JOIN allowed ", " allowed_text)
        message(FATAL_ERROR "${shown} includes \"${included}\": the layer ${folder}/ may "
                            "include only from ${allowed_text} (add the layer to its DEPS, "
                            "or move the code down)")
      endif()
    endforeach()
  endforeach()
endfunction()

# One static library per layer folder, made of every .cpp in it (main.cpp excluded). DEPS
# names the layers below it that it uses; it may include from them and from theirs.
function(cc_layer name)
  cmake_parse_arguments(L "" "" "DEPS" ${ARGN})
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(allowed ${folder})
  foreach(dep IN LISTS L_DEPS)
    get_property(dep_allowed GLOBAL PROPERTY CC_LAYER_ALLOWED_${dep})
    list(APPEND allowed ${dep_allowed})
  endforeach()
  list(REMOVE_DUPLICATES allowed)
  set_property(GLOBAL PROPERTY CC_LAYER_ALLOWED_cc_${name} ${allowed})
  file(GLOB layer_files CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  cc_check_layer_includes(${folder} "${allowed}" "${layer_files}")
  # An edit that adds an include configures anew, so the check runs as part of the build.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${layer_files})

  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER srcs EXCLUDE REGEX "/main\\.cpp$")
  if(srcs)
    add_library(cc_${name} STATIC ${srcs})
    target_include_directories(cc_${name} PUBLIC ${PROJECT_SOURCE_DIR})
    target_link_libraries(cc_${name} PUBLIC ${L_DEPS})
  else()
    add_library(cc_${name} INTERFACE)
    target_include_directories(cc_${name} INTERFACE ${PROJECT_SOURCE_DIR})
    target_link_libraries(cc_${name} INTERFACE ${L_DEPS})
  endif()
endfunction()

# One GoogleTest executable per test folder, made of every .cpp in it.
function(cc_test_folder name)
  cmake_parse_arguments(T "" "" "LIBS;DEFS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${name}/*.cpp)
  if(NOT srcs)
    return()
  endif()
  add_executable(test_${name} ${srcs})
  target_link_libraries(test_${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE ${T_DEFS})
  gtest_discover_tests(test_${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 600 LABELS ${name})
endfunction()
