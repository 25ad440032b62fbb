# 64-bit Windows: the second build.
set(VT_MINGW_TRIPLE x86_64-w64-mingw32)
set(VT_MINGW_ARCH AMD64)
set(VT_WINE_LOADER /usr/lib/wine/wine64)
include(${CMAKE_CURRENT_LIST_DIR}/mingw-toolchain.cmake)
