# The version, from project(VERSION ...) alone: every version resource, the About box and
# splash texts, the package and the README take it from here.
#
#   4.0.5.29   the files' version (MAJOR.MINOR.PATCH.TWEAK; the tweak is the build number)
#   "4.05"     what the program shows as its version ("MAJOR.MINOR" followed by PATCH)
#   "29"       what it shows as its build
#   4.0.5029   the package's product version. Windows Installer compares only the first
#              three fields, so the build goes into the third (PATCH * 1000 + TWEAK): two
#              releases always differ where it looks, and an older package over a newer
#              one is refused.

# vt_package_version(<var> <MAJOR.MINOR.PATCH.TWEAK>): the product version of a package
# of the files of that version.
function(vt_package_version var version)
    if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)\\.([0-9]+)$")
        message(FATAL_ERROR "version ${version}: four fields wanted (MAJOR.MINOR.PATCH.BUILD)")
    endif()
    set(major ${CMAKE_MATCH_1})
    set(minor ${CMAKE_MATCH_2})
    set(patch ${CMAKE_MATCH_3})
    set(build ${CMAKE_MATCH_4})
    # Windows Installer's limits: 255.255.65535.
    if(major GREATER 255 OR minor GREATER 255 OR patch GREATER 64 OR build GREATER 999)
        message(FATAL_ERROR "version ${version}: the package's version holds MAJOR and MINOR "
                            "up to 255, PATCH up to 64 and the build up to 999")
    endif()
    math(EXPR third "${patch} * 1000 + ${build}")
    set(${var} "${major}.${minor}.${third}" PARENT_SCOPE)
endfunction()

vt_package_version(VT_PACKAGE_VERSION ${PROJECT_VERSION})
set(VT_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},${PROJECT_VERSION_TWEAK}")
set(VT_VERSION_SHOWN "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}${PROJECT_VERSION_PATCH}")
set(VT_VERSION_BUILD "${PROJECT_VERSION_TWEAK}")

# A header for the program's texts and the resource scripts, and the version record that
# every program and library of ours includes in its resource script.
set(VT_GENERATED_DIR ${CMAKE_BINARY_DIR}/generated)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VtVersion.h.in ${VT_GENERATED_DIR}/VtVersion.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/VtVersionInfo.rc ${VT_GENERATED_DIR}/VtVersionInfo.rc COPYONLY)
set(VT_VERSION_INPUTS ${VT_GENERATED_DIR}/VtVersion.h ${VT_GENERATED_DIR}/VtVersionInfo.rc)
include_directories(${VT_GENERATED_DIR})
