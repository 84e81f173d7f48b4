# The Ed25519 public keys an update package must be signed with (TQ_UPDATE_PUBLIC_KEYS): a ;-list of
# raw 32-byte keys in standard base64. A package signed by any one of them is accepted, so a new key
# is rolled out by building releases that list the old and the new key before packages are signed
# with the new one.
#
# Left empty, the build trusts only the reference service's test key (devservice/test-keys/), whose
# private half is public in this repository: fine for development and tests, never for a release.
# scripts/package and the Windows setup script therefore refuse a build whose setting is empty; a
# build with keys set leaves update-public-keys.txt (one key per line) beside the program as the
# proof of it.
#
# Sets TQ_UPDATE_KEYS_BUILT_IN: the keys the program is compiled with, ;-separated.

set(TQ_UPDATE_PUBLIC_KEYS "" CACHE STRING
  "Ed25519 public keys (base64 of the raw 32 bytes, ;-separated) that update packages must be signed with")

function(tq_update_keys out)
  set(keys "${TQ_UPDATE_PUBLIC_KEYS}")
  if(keys STREQUAL "")
    file(READ "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../devservice/test-keys/update-test-key.pub" keys)
    string(STRIP "${keys}" keys)
    message(STATUS "TQ_UPDATE_PUBLIC_KEYS is empty: this build trusts only the reference service's test key (not for release)")
  endif()
  foreach(key IN LISTS keys)
    # 32 bytes are 43 base64 characters (the last one carrying 4 bits) and one "=".
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
      message(FATAL_ERROR "TQ_UPDATE_PUBLIC_KEYS: \"${key}\" is not an Ed25519 public key (base64 of 32 bytes, 44 characters ending in \"=\"); "
                          "scripts/sign-update --public KEYFILE prints one")
    endif()
  endforeach()
  set(${out} "${keys}" PARENT_SCOPE)
endfunction()

tq_update_keys(TQ_UPDATE_KEYS_BUILT_IN)
