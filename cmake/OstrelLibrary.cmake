# The libraries other projects use, whether they add this tree with
# add_subdirectory() or find the installed package:
#
#   ostrel_public_library(<target> <name> HEADERS <header>...)
#
# makes the target available as ostrel::<name> (an alias here, the exported
# name in the package), declares its public headers (paths relative to the
# calling directory; installed under include/ostrel/pkg/...) and records it
# for the install rules. The header set also gives the include directory:
# the checkout root in the build tree, include/ostrel once installed, so that
# headers are included as "pkg/<module>/<file>.h" in both.
#
# Shared libraries get the project version as their file name version and
# find each other next to themselves once installed.
function(ostrel_public_library target name)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "HEADERS")
  add_library(ostrel::${name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${name})
  if(arg_HEADERS)
    target_sources(${target} PUBLIC
      FILE_SET HEADERS BASE_DIRS ${OSTREL_SOURCE_ROOT} FILES ${arg_HEADERS})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "SHARED_LIBRARY")
    set_target_properties(${target} PROPERTIES
      VERSION ${PROJECT_VERSION}
      SOVERSION ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}
      INSTALL_RPATH "$ORIGIN")
  endif()
  set_property(GLOBAL APPEND PROPERTY OSTREL_PUBLIC_TARGETS ${target})
endfunction()

# Headers of a project-internal library (not installed) that the header check
# (cmake/OstrelStructure.cmake) compiles on their own as well:
#
#   ostrel_internal_headers(<target> HEADERS <header>...)
#
# Paths are relative to the calling directory; code includes them as
# "pkg/<module>/<file>.h".
function(ostrel_internal_headers target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "HEADERS")
  target_sources(${target} PRIVATE
    FILE_SET HEADERS BASE_DIRS ${OSTREL_SOURCE_ROOT} FILES ${arg_HEADERS})
  set_property(GLOBAL APPEND PROPERTY OSTREL_INTERNAL_HEADER_TARGETS ${target})
endfunction()
