# The package public key of a loader, from a value known at configure time or from a file that
# the build itself makes (a key pair generated in the build folder).

# Fails unless `key` is empty or the one base64 text of 32 bytes: 43 characters whose last one
# carries two zero bits, and "=". Anything else would make the loader refuse every package.
function(tolvar_check_package_public_key key where)
    if(key STREQUAL "")
        return()
    endif()
    string(LENGTH "${key}" length)
    if(NOT length EQUAL 44 OR NOT key MATCHES "^[A-Za-z0-9+/]+[AEIMQUYcgkosw048]=$")
        message(FATAL_ERROR
            "${where}: \"${key}\" is not an Ed25519 public key (base64 of 32 bytes, 44 characters)")
    endif()
endfunction()

# Script mode, run by the build: cmake -DKEY_FILE=<file> -DTEMPLATE=<in> -DOUTPUT=<cpp>
#   -DTARGET=<name> -P packagekey.cmake
if(CMAKE_SCRIPT_MODE_FILE)
    file(READ "${KEY_FILE}" key)
    string(STRIP "${key}" key)
    if(key STREQUAL "")
        message(FATAL_ERROR "${KEY_FILE}: no public key in the file")
    endif()
    tolvar_check_package_public_key("${key}" "${KEY_FILE}")
    set(TOLVAR_SETTINGS_TARGET "${TARGET}")
    set(TOLVAR_SETTINGS_PUBLIC_KEY "${key}")
    configure_file("${TEMPLATE}" "${OUTPUT}" @ONLY)
    # The build ran this because the key file is newer; the source must look newer as well.
    file(TOUCH_NOCREATE "${OUTPUT}")
endif()
