# Every external package the tree uses, found once and one way, here; folders name the targets
# made below and find nothing themselves. scripts/install-deps installs them all.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(fmt REQUIRED)
find_package(OpenSSL REQUIRED)  # OpenSSL::SSL, OpenSSL::Crypto
find_package(CURL REQUIRED)     # CURL::libcurl
find_package(pugixml REQUIRED)
find_package(FlatBuffers REQUIRED)
find_program(QUELT_FLATC flatc REQUIRED)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)  # PkgConfig::RE2
pkg_check_modules(QUELT_GRPC REQUIRED IMPORTED_TARGET grpc++ protobuf)  # PkgConfig::QUELT_GRPC
find_program(QUELT_PROTOC protoc REQUIRED)
find_program(QUELT_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Only tests and benchmarks serve HTTPS in process.
if(QUELT_TESTS OR QUELT_BENCH)
  pkg_check_modules(QUELT_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)  # PkgConfig::QUELT_HTTPLIB
endif()
if(QUELT_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
  enable_testing()
endif()
if(QUELT_BENCH)
  find_package(benchmark REQUIRED)
endif()
