# Copies the catalogue's data to OUT, drops the text of LANG from the first
# message of GROUP, and runs the generator GEN on the copy: the strict
# generator must refuse it, naming that message's key and the language.
file(REMOVE_RECURSE ${OUT})
file(COPY ${DATA}/ DESTINATION ${OUT}/data)
file(READ ${OUT}/data/${GROUP}.json doc)
string(JSON key GET "${doc}" messages 0 key)
string(JSON doc REMOVE "${doc}" messages 0 ${LANG})
file(WRITE ${OUT}/data/${GROUP}.json "${doc}")
execute_process(COMMAND ${GEN} ${OUT}/data ${OUT}/out RESULT_VARIABLE rc ERROR_VARIABLE err OUTPUT_QUIET)
if(rc EQUAL 0)
  message(FATAL_ERROR "the generator accepted data without the ${LANG} text of \"${key}\"")
endif()
if(NOT err MATCHES "\"${key}\": no text in \"${LANG}\"")
  message(FATAL_ERROR "the refusal does not name \"${key}\" and ${LANG}:\n${err}")
endif()
message(STATUS "refused: ${key} in ${LANG}")
