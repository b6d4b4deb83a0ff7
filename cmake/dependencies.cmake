find_package(Threads REQUIRED)
find_package(OpenSSL 3.0 REQUIRED)
# Boost's own package files (Debian ships them): CMake 3.25's FindBoost
# module predates 1.81 and warns that it cannot tell its targets or url's header.
find_package(Boost 1.81.0 EXACT REQUIRED CONFIG COMPONENTS headers url)
find_package(PkgConfig REQUIRED)
pkg_check_modules(sodium REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(argon2 REQUIRED IMPORTED_TARGET libargon2)
pkg_check_modules(ngtcp2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls)
pkg_check_modules(gnutls REQUIRED IMPORTED_TARGET gnutls)
pkg_check_modules(gstwebrtc REQUIRED IMPORTED_TARGET gstreamer-1.0 gstreamer-webrtc-1.0 gstreamer-sdp-1.0 gstreamer-app-1.0 gstreamer-sctp-1.0)
pkg_check_modules(libarchive REQUIRED IMPORTED_TARGET libarchive)
