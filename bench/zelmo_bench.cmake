# The base-module benchmark: the module's static core, OpenSSL's libcrypto
# and nettle (MD2) as the references.
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(NETTLE REQUIRED IMPORTED_TARGET nettle)
target_link_libraries(zelmo_bench PRIVATE zelmo_base_core OpenSSL::Crypto PkgConfig::NETTLE)
