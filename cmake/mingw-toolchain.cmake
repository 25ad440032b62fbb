# Shared body of the two cross toolchain files: VT_MINGW_TRIPLE names the target.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR ${VT_MINGW_ARCH})

# The -posix compilers carry the thread model that std::thread and GoogleTest need.
set(CMAKE_C_COMPILER   ${VT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER  ${VT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${VT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

# Every program and DLL must run on its own, without the mingw runtime DLLs.
set(CMAKE_EXE_LINKER_FLAGS_INIT    "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")

# Tests run through Wine, each in a sandbox of its own (network namespace, Wine prefix,
# display) from a template prefix that scripts/test makes; without one, the sandbox script
# runs the loader as it is.
get_filename_component(VT_SANDBOX ${CMAKE_CURRENT_LIST_DIR}/../scripts/lib/sandbox ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR ${VT_SANDBOX} ${VT_WINE_LOADER})
