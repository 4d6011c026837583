# Runs protoc, given as -DPROTOC=<path>, with the arguments that follow "--":
#   cmake -DPROTOC=<protoc> -P RunProtoc.cmake -- <protoc arguments>
# and passes its output on, except the notes on unused imports: the schema
# files keep their import lists whole, since those are part of the registered
# descriptors.
set(_args)
set(_take FALSE)
math(EXPR _last "${CMAKE_ARGC} - 1")
foreach(i RANGE 0 ${_last})
  if(_take)
    list(APPEND _args "${CMAKE_ARGV${i}}")
  elseif(CMAKE_ARGV${i} STREQUAL "--")
    set(_take TRUE)
  endif()
endforeach()
execute_process(COMMAND ${PROTOC} ${_args}
                RESULT_VARIABLE _rc OUTPUT_VARIABLE _out ERROR_VARIABLE _err)
string(REGEX REPLACE "[^\n]*: warning: Import [^\n]* is unused\\.\n?" "" _err "${_err}")
if(_out)
  message(NOTICE "${_out}")
endif()
if(_err)
  message(NOTICE "${_err}")
endif()
if(NOT _rc EQUAL 0)
  message(FATAL_ERROR "protoc failed (${_rc})")
endif()
