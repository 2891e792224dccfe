# ovra_proto_library(<target> <file.proto>): generates the protobuf and gRPC C++ code of one
# schema into the build tree and wraps it as a static library. Includes are relative to the
# build root, e.g. #include "api/grpc/vexo/vexo.grpc.pb.h".
function(ovra_proto_library target proto)
  get_filename_component(abs ${proto} ABSOLUTE)
  get_filename_component(name ${proto} NAME_WE)
  file(RELATIVE_PATH rel_dir ${CMAKE_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
  set(out ${CMAKE_BINARY_DIR}/gen/${rel_dir})
  set(srcs ${out}/${name}.pb.cc ${out}/${name}.grpc.pb.cc)
  set(hdrs ${out}/${name}.pb.h ${out}/${name}.grpc.pb.h)
  add_custom_command(
    OUTPUT ${srcs} ${hdrs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/gen
    COMMAND protobuf::protoc
      --proto_path=${CMAKE_SOURCE_DIR}
      --cpp_out=${CMAKE_BINARY_DIR}/gen
      --grpc_out=${CMAKE_BINARY_DIR}/gen
      --plugin=protoc-gen-grpc=${GRPC_CPP_PLUGIN}
      ${abs}
    DEPENDS ${abs}
    COMMENT "Generating C++ for ${rel_dir}/${name}.proto")
  add_library(${target} STATIC ${srcs})
  target_include_directories(${target} PUBLIC ${CMAKE_BINARY_DIR}/gen)
  target_link_libraries(${target} PUBLIC protobuf::libprotobuf gRPC::grpc++)
  # Generated code is not ours to keep warning-free.
  target_compile_options(${target} PRIVATE -w)
endfunction()
