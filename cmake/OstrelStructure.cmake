# Structure checks of the tree, set up once every target exists (the root file
# includes this file last):
#
# - ostrel_header_check: every header a library declares (the HEADERS of
#   ostrel_public_library() and of ostrel_internal_headers()) is compiled on
#   its own, included twice, with the include paths and warnings of the
#   library that owns it. Built by `all` when the tests are on.
# - the ctest structure_link_graph (label structure): fails when the link
#   graph of the project's own targets has a cycle. The graph is written at
#   configure time to <build>/structure/link_graph.txt and read by
#   cmake/check_link_graph.py.

# Writes <text> to <file> only when it differs, so that an unchanged file
# keeps its time stamp and nothing rebuilds.
function(_ostrel_write_if_changed file text)
  if(EXISTS ${file})
    file(READ ${file} old)
  else()
    set(old)
  endif()
  if(NOT old STREQUAL text)
    file(WRITE ${file} "${text}")
  endif()
endfunction()

# Paths of the header set(s) of <target>, relative to their base directory
# (the way code includes them), in <out_var>.
function(_ostrel_header_paths target out_var)
  get_target_property(source_dir ${target} SOURCE_DIR)
  get_target_property(sets ${target} HEADER_SETS)
  set(paths)
  foreach(set_name IN LISTS sets)
    get_target_property(files ${target} HEADER_SET_${set_name})
    get_target_property(bases ${target} HEADER_DIRS_${set_name})
    foreach(file IN LISTS files)
      cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${source_dir} NORMALIZE)
      set(rel)
      foreach(base IN LISTS bases)
        cmake_path(IS_PREFIX base "${file}" NORMALIZE under)
        if(under)
          cmake_path(RELATIVE_PATH file BASE_DIRECTORY ${base} OUTPUT_VARIABLE rel)
          break()
        endif()
      endforeach()
      if(NOT rel)
        message(FATAL_ERROR "header check: ${file} of ${target} is under none of its base directories")
      endif()
      list(APPEND paths ${rel})
    endforeach()
  endforeach()
  set(${out_var} ${paths} PARENT_SCOPE)
endfunction()

function(_ostrel_add_header_check)
  get_property(public GLOBAL PROPERTY OSTREL_PUBLIC_TARGETS)
  get_property(internal GLOBAL PROPERTY OSTREL_INTERNAL_HEADER_TARGETS)
  set(dir ${PROJECT_BINARY_DIR}/structure/header_check)
  set(objects)
  set(count 0)
  foreach(target IN LISTS public internal)
    get_target_property(type ${target} TYPE)
    _ostrel_header_paths(${target} headers)
    if(NOT headers)
      # The schema library's headers are generated (compiled by every user of
      # the schema); the validator plugin is a program.
      message(STATUS "Header check: ${target} (${type}) declares no headers")
      continue()
    endif()
    set(sources)
    foreach(header IN LISTS headers)
      string(MAKE_C_IDENTIFIER "${header}" stem)
      set(source ${dir}/${target}/${stem}.cc)
      # Included twice: the second inclusion fails without an include guard.
      set(text "#include \"${header}\"\n#include \"${header}\"\n")
      _ostrel_write_if_changed(${source} "${text}")
      list(APPEND sources ${source})
      math(EXPR count "${count} + 1")
    endforeach()
    # Headers dropped from the set leave no stale source behind.
    file(GLOB stale ${dir}/${target}/*.cc)
    list(REMOVE_ITEM stale ${sources})
    if(stale)
      file(REMOVE ${stale})
    endif()
    set(check ostrel_header_check_${target})
    add_library(${check} OBJECT ${sources})
    target_link_libraries(${check} PRIVATE ${target} $<BUILD_INTERFACE:ostrel_warnings>)
    list(APPEND objects ${check})
  endforeach()
  add_custom_target(ostrel_header_check ALL DEPENDS ${objects})
  message(STATUS "Header check: ${count} headers")
endfunction()

# Every target defined under <dir>, its subdirectories included.
function(_ostrel_targets_under dir out_var)
  get_directory_property(targets DIRECTORY ${dir} BUILDSYSTEM_TARGETS)
  get_directory_property(subdirs DIRECTORY ${dir} SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _ostrel_targets_under(${sub} more)
    list(APPEND targets ${more})
  endforeach()
  set(${out_var} ${targets} PARENT_SCOPE)
endfunction()

# Writes the link graph of the project's targets, one line per fact:
#   target<TAB><name>          a target of the project
#   alias<TAB><alias><TAB><name>
#   link<TAB><name><TAB><item> an entry of LINK_LIBRARIES or INTERFACE_LINK_LIBRARIES
# The checker resolves the items (aliases, $<BUILD_INTERFACE:>, $<LINK_ONLY:>)
# and refuses what it cannot read.
function(_ostrel_write_link_graph file)
  _ostrel_targets_under(${PROJECT_SOURCE_DIR} targets)
  set(text)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    string(APPEND text "target\t${target}\n")
  endforeach()
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "UTILITY")
      continue()
    endif()
    set(props INTERFACE_LINK_LIBRARIES)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND props LINK_LIBRARIES)
    endif()
    foreach(prop IN LISTS props)
      get_target_property(items ${target} ${prop})
      if(NOT items)
        continue()
      endif()
      foreach(item IN LISTS items)
        if(TARGET ${item})
          get_target_property(aliased ${item} ALIASED_TARGET)
          if(aliased)
            string(APPEND text "alias\t${item}\t${aliased}\n")
          endif()
        endif()
        string(APPEND text "link\t${target}\t${item}\n")
      endforeach()
    endforeach()
  endforeach()
  _ostrel_write_if_changed(${file} "${text}")
endfunction()

function(_ostrel_add_link_graph_check)
  find_package(Python3 COMPONENTS Interpreter REQUIRED)
  set(graph ${PROJECT_BINARY_DIR}/structure/link_graph.txt)
  _ostrel_write_link_graph(${graph})
  add_test(NAME structure_link_graph
           COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/cmake/check_link_graph.py ${graph})
  set_tests_properties(structure_link_graph PROPERTIES LABELS structure)
endfunction()

if(OSTREL_BUILD_TESTS)
  _ostrel_add_header_check()
  _ostrel_add_link_graph_check()
endif()
