# chk_oracle_library(): makes target `chk_oracle` once: libprotobuf's generated
# classes for message.proto, the reference that tests, fuzz targets and
# benchmarks compare the codec with. protoc would put them in our own namespace
# `msg`, so they are generated from a copy of the schema under the package
# `oracle`, with the conversions between them and our messages
# (internal/testing/oracle_convert.h). Never linked into shipped code.
function(chk_oracle_library)
  if(TARGET chk_oracle)
    return()
  endif()
  find_package(Protobuf REQUIRED)
  set(dir ${PROJECT_BINARY_DIR}/oracle)
  set(schema ${PROJECT_SOURCE_DIR}/internal/msg/message.proto)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${schema})
  file(READ ${schema} schema_text)
  string(REPLACE "package msg;" "package oracle;" oracle_text "${schema_text}")
  if(oracle_text STREQUAL schema_text)
    message(FATAL_ERROR "oracle: no 'package msg;' line in ${schema}")
  endif()
  file(MAKE_DIRECTORY ${dir})
  file(CONFIGURE OUTPUT ${dir}/oracle_message.proto CONTENT "${oracle_text}")
  add_custom_command(
    OUTPUT ${dir}/oracle_message.pb.cc ${dir}/oracle_message.pb.h
    COMMAND protobuf::protoc --cpp_out=${dir} -I ${dir} ${dir}/oracle_message.proto
    DEPENDS ${dir}/oracle_message.proto protobuf::protoc
    COMMENT "protoc: oracle_message.proto (reference classes)")
  add_library(chk_oracle STATIC ${dir}/oracle_message.pb.cc
              ${PROJECT_SOURCE_DIR}/internal/testing/oracle_convert.cc)
  target_compile_features(chk_oracle PUBLIC cxx_std_20)
  target_include_directories(chk_oracle SYSTEM PUBLIC ${dir})
  target_link_libraries(chk_oracle PUBLIC protobuf::libprotobuf chk::msg)
endfunction()
