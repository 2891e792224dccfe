# Helper of ovra_proto_library, run with cmake -P.
#   MODE=copy: copy SRC to DST, renaming "rpc <name>(" to "rpc <name>Rpc(" for each name in RPCS.
#   MODE=fix:  in the generated FILE, set the wire path "/pkg.Service/<name>Rpc" back to "<name>".
string(REPLACE "," ";" rpcs "${RPCS}")
if(MODE STREQUAL "copy")
  file(READ ${SRC} text)
  foreach(rpc IN LISTS rpcs)
    string(REPLACE "rpc ${rpc}(" "rpc ${rpc}Rpc(" text "${text}")
  endforeach()
  file(WRITE ${DST} "${text}")
elseif(MODE STREQUAL "fix")
  file(READ ${FILE} text)
  foreach(rpc IN LISTS rpcs)
    string(REGEX REPLACE "(\"/[A-Za-z0-9_.]+/${rpc})Rpc\"" "\\1\"" text "${text}")
  endforeach()
  file(WRITE ${FILE} "${text}")
endif()
