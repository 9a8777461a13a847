# Runs `bridge_gen --hash` on the real definitions and on copies with one
# change each, and fails unless a record change moves the content hash and
# a comment or default does not. Run as
#   cmake -DGEN=<bridge_gen> -DDEF=<api_definition.txt> -DRECORDS=<api_records.txt> -DOUT=<folder> -P hash_changes.cmake
file(READ ${RECORDS} records)
function(hash_of file out)
  execute_process(COMMAND ${GEN} --hash ${DEF} ${file} OUTPUT_VARIABLE h RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "bridge_gen --hash failed on ${file}")
  endif()
  set(${out} "${h}" PARENT_SCOPE)
endfunction()
hash_of(${RECORDS} base)

# name | text to find | its replacement | whether the hash must change
set(cases
  "field type|  proxy_enable: u32|  proxy_enable: u64|changes"
  "field name|  proxy_server: optional text|  proxy_host: optional text|changes"
  "field order|  user: text\n  password: text|  password: text\n  user: text|changes"
  "enum value|  wifi ethernet cellular other|  wifi ethernet cellular|changes"
  "variant field|  tls(reason: CorpTlsReason)|  tls|changes"
  "error variant field type|  invalidKeepalive(field0: u32)|  invalidKeepalive(field0: u64)|changes"
  "hand side|record PingSample (ui by hand)|record PingSample (core by hand)|stays"
  "default|  log_level: LogLevel = info|  log_level: LogLevel = warn|stays"
  "core member name|  everything (core all_traffic): bool|  everything (core all): bool|stays"
  "comment|# The category of the network the machine is on.|# Another comment.|stays")
foreach(case IN LISTS cases)
  string(REPLACE "|" ";" parts "${case}")
  list(GET parts 0 name)
  list(GET parts 1 find)
  list(GET parts 2 replace)
  list(GET parts 3 expect)
  string(REPLACE "\\n" "\n" find "${find}")
  string(REPLACE "\\n" "\n" replace "${replace}")
  string(FIND "${records}" "${find}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "${name}: \"${find}\" is not in the record definition")
  endif()
  string(REPLACE "${find}" "${replace}" changed "${records}")
  string(MAKE_C_IDENTIFIER "${name}" id)
  file(WRITE ${OUT}/${id}.txt "${changed}")
  hash_of(${OUT}/${id}.txt h)
  if(expect STREQUAL "changes" AND h STREQUAL base)
    message(FATAL_ERROR "${name}: the content hash stayed ${base}")
  elseif(expect STREQUAL "stays" AND NOT h STREQUAL base)
    message(FATAL_ERROR "${name}: the content hash moved from ${base} to ${h}")
  endif()
endforeach()
message(STATUS "content hash ${base}: every record change moves it")
