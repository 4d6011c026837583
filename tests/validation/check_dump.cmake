# Regenerates the rule dump of every schema file and compares it with rules_dump.md.
# Inputs: PROTOC, PLUGIN, API_DIR, OUT_DIR, EXPECTED.
file(GLOB_RECURSE protos RELATIVE ${API_DIR} ${API_DIR}/*.proto)
list(SORT protos)
file(MAKE_DIRECTORY ${OUT_DIR})
execute_process(
  COMMAND ${PROTOC} -I${API_DIR} -I/usr/include --plugin=protoc-gen-validation=${PLUGIN}
          --validation_out=dump=rules_dump.md:${OUT_DIR} ${protos}
  WORKING_DIRECTORY ${API_DIR}
  RESULT_VARIABLE rc
  ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "protoc failed: ${err}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E compare_files ${OUT_DIR}/rules_dump.md ${EXPECTED}
                RESULT_VARIABLE diff)
if(NOT diff EQUAL 0)
  execute_process(COMMAND diff -u ${EXPECTED} ${OUT_DIR}/rules_dump.md)
  message(FATAL_ERROR "the generated rules differ from ${EXPECTED}")
endif()
