# Finds the protobuf-c runtime (it ships no CMake config of its own) and
# makes the imported target protobuf-c::protobuf-c.
find_path(ProtobufC_INCLUDE_DIR protobuf-c/protobuf-c.h)
find_library(ProtobufC_LIBRARY NAMES protobuf-c)
if(ProtobufC_INCLUDE_DIR AND EXISTS "${ProtobufC_INCLUDE_DIR}/protobuf-c/protobuf-c.h")
  file(STRINGS "${ProtobufC_INCLUDE_DIR}/protobuf-c/protobuf-c.h" version_line
    REGEX "^#define PROTOBUF_C_VERSION[ \t]+\"[0-9.]+\"")
  string(REGEX REPLACE ".*\"([0-9.]+)\".*" "\\1" ProtobufC_VERSION "${version_line}")
endif()
include(FindPackageHandleStandardArgs)
find_package_handle_standard_args(ProtobufC
  REQUIRED_VARS ProtobufC_LIBRARY ProtobufC_INCLUDE_DIR
  VERSION_VAR ProtobufC_VERSION HANDLE_VERSION_RANGE)
if(ProtobufC_FOUND AND NOT TARGET protobuf-c::protobuf-c)
  add_library(protobuf-c::protobuf-c SHARED IMPORTED)
  set_target_properties(protobuf-c::protobuf-c PROPERTIES
    IMPORTED_LOCATION "${ProtobufC_LIBRARY}"
    INTERFACE_INCLUDE_DIRECTORIES "${ProtobufC_INCLUDE_DIR}")
endif()
