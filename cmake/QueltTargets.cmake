# One library per folder, named after the folder ("client/quelt" -> client_quelt). Headers are
# included by their full path ("client/quelt/reader.h"), but a target finds only the headers of
# the libraries it links: each library has an include tree of its own,
# include/<library>/<folder>/ in the build tree, holding links to its folder's headers and to the
# headers it generates, and that tree alone is its public include directory. A folder that uses
# another's headers without naming its library in DEPS does not compile.
set(QUELT_INCLUDE_ROOT ${PROJECT_BINARY_DIR}/include)
# Written afresh at every configure, so a header or library that is gone leaves no link behind.
file(REMOVE_RECURSE ${QUELT_INCLUDE_ROOT})

# quelt_library(name [SOURCES ...] [DEPS ...] [HEADERS ...])
# A library without SOURCES is header-only. Headers among the SOURCES that lie in the build tree
# are generated ones and join the tree under their path there. HEADERS gives the headers of a
# second library in a folder; the folder's other headers belong to the library that names none.
function(quelt_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADERS" ${ARGN})
  set(tree ${QUELT_INCLUDE_ROOT}/${name})
  if(ARG_SOURCES)
    add_library(${name} ${ARG_SOURCES})
    set(scope PUBLIC)
  else()
    add_library(${name} INTERFACE)
    set(scope INTERFACE)
  endif()
  target_include_directories(${name} ${scope} ${tree})
  target_link_libraries(${name} ${scope} ${ARG_DEPS})

  set(generated)
  foreach(source IN LISTS ARG_SOURCES)
    cmake_path(IS_PREFIX PROJECT_BINARY_DIR "${source}" NORMALIZE in_build_tree)
    if(source MATCHES "\\.h$" AND in_build_tree)
      list(APPEND generated ${source})
    endif()
  endforeach()
  set_property(DIRECTORY APPEND PROPERTY QUELT_LIBRARIES ${name})
  set_property(DIRECTORY PROPERTY QUELT_GENERATED_${name} ${generated})
  if(ARG_HEADERS)
    set_property(DIRECTORY PROPERTY QUELT_HEADERS_${name} ${ARG_HEADERS})
    set_property(DIRECTORY APPEND PROPERTY QUELT_CLAIMED_HEADERS ${ARG_HEADERS})
  endif()
  # The links are made once the whole folder is read, when every library's HEADERS are known.
  get_property(scheduled DIRECTORY PROPERTY QUELT_TREES_SCHEDULED)
  if(NOT scheduled)
    set_property(DIRECTORY PROPERTY QUELT_TREES_SCHEDULED TRUE)
    cmake_language(DEFER CALL quelt_write_include_trees)
  endif()
endfunction()

# Links each library of the current folder into its include tree.
function(quelt_write_include_trees)
  file(RELATIVE_PATH folder ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  # CONFIGURE_DEPENDS: a header added to or removed from the folder configures the tree again.
  file(GLOB unclaimed CONFIGURE_DEPENDS RELATIVE ${CMAKE_CURRENT_SOURCE_DIR}
       ${CMAKE_CURRENT_SOURCE_DIR}/*.h)
  get_property(claimed DIRECTORY PROPERTY QUELT_CLAIMED_HEADERS)
  foreach(header IN LISTS claimed)
    list(REMOVE_ITEM unclaimed ${header})
  endforeach()
  get_property(libraries DIRECTORY PROPERTY QUELT_LIBRARIES)
  foreach(library IN LISTS libraries)
    set(tree ${QUELT_INCLUDE_ROOT}/${library})
    file(MAKE_DIRECTORY ${tree}/${folder})
    get_property(headers DIRECTORY PROPERTY QUELT_HEADERS_${library})
    if(NOT headers)
      set(headers ${unclaimed})
    endif()
    foreach(header IN LISTS headers)
      if(NOT EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${header})
        message(FATAL_ERROR "${library} names header ${header}, which ${folder}/ does not hold")
      endif()
      file(CREATE_LINK ${CMAKE_CURRENT_SOURCE_DIR}/${header} ${tree}/${folder}/${header} SYMBOLIC)
    endforeach()
    get_property(generated DIRECTORY PROPERTY QUELT_GENERATED_${library})
    foreach(header IN LISTS generated)
      file(RELATIVE_PATH path ${PROJECT_BINARY_DIR} ${header})
      cmake_path(GET path PARENT_PATH parent)
      file(MAKE_DIRECTORY ${tree}/${parent})
      # Dangles until the build generates the header, before anything that includes it compiles.
      file(CREATE_LINK ${header} ${tree}/${path} SYMBOLIC)
    endforeach()
  endforeach()
endfunction()

# A GoogleTest executable beside the code it tests; each test case becomes one ctest test. It sees
# the headers of what it links. LABELS tag its tests for `ctest -L` (concurrency: the tests
# `make tsan` runs).
function(quelt_test name)
  if(NOT QUELT_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gmock GTest::gtest_main)
  set(properties ENVIRONMENT "QUELT_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  if(ARG_LABELS)
    list(APPEND properties LABELS "${ARG_LABELS}")
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES ${properties})
endfunction()

# A libFuzzer target; built only with QUELT_FUZZ under clang. It sees the headers of what it
# links. A fuzzer built from some of a library's own sources, to leave out what that library links
# (the host protocol layer, which the fuzzing compiler does not build), names in HEADERS_OF each
# library whose headers it reads without linking it: it sees those libraries' own headers only.
function(quelt_fuzzer name)
  if(NOT QUELT_FUZZ)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;HEADERS_OF" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=all)
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  foreach(library IN LISTS ARG_HEADERS_OF)
    target_include_directories(${name} PRIVATE ${QUELT_INCLUDE_ROOT}/${library})
  endforeach()
  add_dependencies(fuzzers ${name})
endfunction()
