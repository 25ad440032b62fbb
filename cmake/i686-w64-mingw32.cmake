# 32-bit Windows: the build users get.
set(VT_MINGW_TRIPLE i686-w64-mingw32)
set(VT_MINGW_ARCH x86)
set(VT_WINE_LOADER wine)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
