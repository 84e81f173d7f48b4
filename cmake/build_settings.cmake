# What a build of the program carries: the service address, the version text and the keys that update
# packages are signed with. Read by the main build and by the Windows build (windows/CMakeLists.txt),
# so that both fill app/build_config.h.in alike. The service address is checked at once: plain
# http:// only to this machine; the keys must be Ed25519 public keys (cmake/update_keys.cmake).
set(TQ_SERVICE_URL "http://127.0.0.1:18080" CACHE STRING "Base address of the account-and-update service")
set(TQ_APP_VERSION "26.6.9" CACHE STRING "Application version text")
include(${CMAKE_CURRENT_LIST_DIR}/check_service_url.cmake)
tq_check_service_url("${TQ_SERVICE_URL}")
include(${CMAKE_CURRENT_LIST_DIR}/update_keys.cmake)
