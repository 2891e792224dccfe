# ovra_proto_library(<target> <file.proto> [RENAME_RPCS rpc...]): generates the protobuf and gRPC
# C++ code of one schema into the build tree and wraps it as a static library. Includes are
# relative to the build root, e.g. #include "api/grpc/vexo/vexo.grpc.pb.h".
#
# RENAME_RPCS works around a clash in gRPC's C++ generator: for an RPC "X" it emits private helpers
# named "AsyncXRaw", which collide with the public ones of an RPC literally named "XRaw". Each
# listed RPC is generated under the C++ name "<rpc>Rpc" from a copy of the schema, and the wire
# path in the generated code is set back to the schema's own name. Message code and descriptors
# come from the untouched schema, so reflection and the wire stay exact.
function(ovra_proto_library target proto)
  cmake_parse_arguments(P "" "" "RENAME_RPCS" ${ARGN})
  get_filename_component(abs ${proto} ABSOLUTE)
  get_filename_component(name ${proto} NAME_WE)
  file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${abs})
  get_filename_component(rel_dir ${rel} DIRECTORY)
  set(gen ${CMAKE_BINARY_DIR}/gen)
  set(out ${gen}/${rel_dir})
  set(msg_srcs ${out}/${name}.pb.cc ${out}/${name}.pb.h)
  set(rpc_srcs ${out}/${name}.grpc.pb.cc ${out}/${name}.grpc.pb.h)

  add_custom_command(
    OUTPUT ${msg_srcs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    COMMAND protobuf::protoc --proto_path=${CMAKE_SOURCE_DIR} --cpp_out=${gen} ${abs}
    DEPENDS ${abs}
    COMMENT "Generating messages of ${rel}")

  set(rpc_root ${CMAKE_SOURCE_DIR})
  set(rpc_proto ${abs})
  set(copy)
  set(fixup)
  if(P_RENAME_RPCS)
    set(rpc_root ${CMAKE_BINARY_DIR}/proto_rpc_copy)
    set(rpc_proto ${rpc_root}/${rel})
    string(REPLACE ";" "," renames "${P_RENAME_RPCS}")
    set(copy COMMAND ${CMAKE_COMMAND} -DMODE=copy -DSRC=${abs} -DDST=${rpc_proto} -DRPCS=${renames}
                     -P ${CMAKE_SOURCE_DIR}/cmake/rename_rpcs.cmake)
    set(fixup COMMAND ${CMAKE_COMMAND} -DMODE=fix -DFILE=${out}/${name}.grpc.pb.cc -DRPCS=${renames}
                      -P ${CMAKE_SOURCE_DIR}/cmake/rename_rpcs.cmake)
  endif()
  add_custom_command(
    OUTPUT ${rpc_srcs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${gen}
    ${copy}
    COMMAND protobuf::protoc --proto_path=${rpc_root} --grpc_out=${gen}
            --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN} ${rpc_proto}
    ${fixup}
    DEPENDS ${abs} ${CMAKE_SOURCE_DIR}/cmake/rename_rpcs.cmake
    COMMENT "Generating services of ${rel}")

  add_library(${target} STATIC ${msg_srcs} ${rpc_srcs})
  target_include_directories(${target} PUBLIC ${gen})
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
