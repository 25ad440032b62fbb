# Where things land in the build folder:
#   bin/     the product as a user gets it (never a stand-in RAPI.DLL)
#   tools/   the emulated handheld, the viewer probe, and tools/rapi/RAPI.DLL (stand-in)
#   .debug/  beside bin/'s and tools/'s shipped files: their debug information (vt_shipped_binary)
#   tests/   test programs
set(VT_BIN_DIR   ${CMAKE_BINARY_DIR}/bin)
set(VT_TOOLS_DIR ${CMAKE_BINARY_DIR}/tools)
set(VT_TESTS_DIR ${CMAKE_BINARY_DIR}/tests)
set(VT_STANDIN_DIR ${VT_TOOLS_DIR}/rapi)

include(GoogleTest)

# vt_require_targets(target...)
# The tests of this folder need these targets. One that is missing (its folder left out,
# or a condition there that went wrong) stops the configuration with its name: a suite
# must never vanish from the run in silence.
function(vt_require_targets)
    foreach(target ${ARGN})
        if(NOT TARGET ${target})
            message(FATAL_ERROR "${CMAKE_CURRENT_SOURCE_DIR}: its tests need the target "
                                "${target}, which this build does not define")
        endif()
    endforeach()
endfunction()

# vt_product_target(target)
# The program's own sources see the lean system header: windows.h then brings neither
# the old socket header nor the OLE, shell and dialog parts, so winsock2.h may come
# before or after it, and a source includes by name what it uses beyond the core. It
# holds for whatever links the target too (the tests of its code), so that the
# product's headers are read the same way everywhere; the tools that need the OLE and
# shell headers link none of these targets.
function(vt_product_target target)
    target_compile_definitions(${target} PUBLIC WIN32_LEAN_AND_MEAN)
endfunction()

# vt_output(target DIR)
function(vt_output target dir)
    set_target_properties(${target} PROPERTIES
        RUNTIME_OUTPUT_DIRECTORY ${dir}
        LIBRARY_OUTPUT_DIRECTORY ${dir})
endfunction()

# A build for the language tests alone (the French build's: scripts/test runs only the
# tests labelled "language" there) builds only the test programs of those tests.
option(VT_LANGUAGE_TESTS_ONLY "build and register only the test programs of the tests labelled language" OFF)

# vt_test_program(target)
# A test program is never shipped and nobody debugs it from a crash report: its own code
# is built without debug information and optimised lightly (the product's libraries it
# links are built as users get them), and the libraries' debug information is left out
# of it. Test code is most of what the build compiles; this makes it about half the work,
# and the test programs a fraction of their size. (A crash under Wine still names the
# functions: the symbols stay.)
set(VT_TEST_COMPILE_OPTIONS -g0 -O1)
function(vt_test_program target)
    target_compile_options(${target} PRIVATE ${VT_TEST_COMPILE_OPTIONS})
    target_link_options(${target} PRIVATE -Wl,--strip-debug)
    vt_test_headers(${target})
endfunction()

# vt_test_pch_library()
# GoogleTest's headers (gtest.h, gmock.h) cost the compiler more than a small test file
# itself: about a second and a half each time. They are compiled once per build, into
# the precompiled header of vt_test_pch, with the options of the test code; called once
# googletest's targets exist.
function(vt_test_pch_library)
    set(source ${CMAKE_BINARY_DIR}/generated/vt_test_pch.cpp)
    file(CONFIGURE OUTPUT ${source}
         CONTENT "// Holds nothing: its target makes the test code's precompiled header.\n")
    add_library(vt_test_pch STATIC ${source})
    target_link_libraries(vt_test_pch PUBLIC gmock gtest)
    target_compile_options(vt_test_pch PRIVATE ${VT_TEST_COMPILE_OPTIONS})
    target_precompile_headers(vt_test_pch PRIVATE
        "$<$<COMPILE_LANGUAGE:CXX>:<gmock/gmock.h$<ANGLE-R>>"
        "$<$<COMPILE_LANGUAGE:CXX>:<gtest/gtest.h$<ANGLE-R>>")
endfunction()

# vt_test_headers(target)
# A test program or test library takes vt_test_pch's precompiled header in front of each
# of its own test sources (GCC uses it only where it was made with the same options, and
# warns otherwise: -Winvalid-pch). The product's sources that a test program compiles in
# are compiled as everywhere else, without it.
function(vt_test_headers target)
    target_precompile_headers(${target} REUSE_FROM vt_test_pch)
    get_target_property(sources ${target} SOURCES)
    get_target_property(dir ${target} SOURCE_DIR)
    foreach(source ${sources})
        if(NOT IS_ABSOLUTE ${source})
            set(source ${dir}/${source})
        endif()
        if(NOT source MATCHES "^${PROJECT_SOURCE_DIR}/tests/")
            set_source_files_properties(${source} PROPERTIES SKIP_PRECOMPILE_HEADERS ON)
        endif()
    endforeach()
endfunction()

# vt_test_library(NAME n SOURCES s... [LIBS l...])
# Code that several test programs share (a harness), compiled once for all of them, as
# their own code is; its folder is on their include path.
function(vt_test_library)
    cmake_parse_arguments(T "" "NAME" "SOURCES;LIBS" ${ARGN})
    add_library(${T_NAME} STATIC ${T_SOURCES})
    target_link_libraries(${T_NAME} PUBLIC ${T_LIBS} gmock gtest)
    target_compile_options(${T_NAME} PRIVATE ${VT_TEST_COMPILE_OPTIONS})
    vt_test_headers(${T_NAME})
    target_include_directories(${T_NAME} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}
                               ${PROJECT_SOURCE_DIR}/tests/common)
    target_compile_definitions(${T_NAME} PRIVATE
        VT_TOOLS_DIR="${VT_TOOLS_DIR}" VT_STANDIN_DIR="${VT_STANDIN_DIR}"
        VT_BIN_DIR="${VT_BIN_DIR}" VT_TESTS_DIR="${VT_TESTS_DIR}")
endfunction()

# vt_add_gtest(NAME n SOURCES s... [LIBS l...] [TIMEOUT sec] [DEPENDS target...]
#              [LABELS label...])
# Builds a GoogleTest program in tests/ and registers each of its tests with CTest;
# CTest runs them through Wine (CMAKE_CROSSCOMPILING_EMULATOR), each in its own sandbox,
# so that tests which take the viewer port, write the product's registry key or show
# windows run side by side.
function(vt_add_gtest)
    cmake_parse_arguments(T "" "NAME;TIMEOUT;LOCK" "SOURCES;LIBS;DEPENDS;LABELS" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} gmock gtest_main)
    vt_test_program(${T_NAME})
    target_include_directories(${T_NAME} PRIVATE ${PROJECT_SOURCE_DIR}/tests/common)
    target_compile_definitions(${T_NAME} PRIVATE
        VT_TOOLS_DIR="${VT_TOOLS_DIR}" VT_STANDIN_DIR="${VT_STANDIN_DIR}"
        VT_BIN_DIR="${VT_BIN_DIR}" VT_TESTS_DIR="${VT_TESTS_DIR}")
    vt_output(${T_NAME} ${VT_TESTS_DIR})
    if(T_DEPENDS)
        add_dependencies(${T_NAME} ${T_DEPENDS})
    endif()
    # A build for the language tests alone defines the others' programs as everywhere
    # (what other folders say of them holds), but neither builds them nor registers their
    # tests.
    if(VT_LANGUAGE_TESTS_ONLY AND NOT "language" IN_LIST T_LABELS)
        set_target_properties(${T_NAME} PROPERTIES EXCLUDE_FROM_ALL TRUE)
        return()
    endif()
    gtest_add_tests(TARGET ${T_NAME} SOURCES ${T_SOURCES} TEST_LIST added
                    WORKING_DIRECTORY ${VT_TESTS_DIR})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 120)
    endif()
    # A fresh build has no record of how long each test took, and CTest would start them
    # in the order they were added, the slow program tests last: their time-out stands in
    # for their cost, so that the slowest suites start first and none is left for the end.
    set_tests_properties(${added} PROPERTIES TIMEOUT ${T_TIMEOUT} COST ${T_TIMEOUT})
    if(T_LABELS)
        set_tests_properties(${added} PROPERTIES LABELS "${T_LABELS}")
    endif()
    # Tests that each start several copies of the program and the emulated handheld one
    # after another: one of them at a time, beside the other suites.
    if(T_LOCK)
        set_tests_properties(${added} PROPERTIES RESOURCE_LOCK ${T_LOCK})
    endif()
endfunction()

# The certificate that signs what users get (Authenticode): a PKCS#12 file holding the
# code-signing certificate, its chain and its key. Empty (the default): nothing is signed.
# Its password is never given to CMake (the cache is a file anyone may read): the build
# takes it from the environment variable VT_SIGN_PASSWORD while it signs.
set(VT_SIGN_PKCS12 "$ENV{VT_SIGN_PKCS12}" CACHE FILEPATH
    "PKCS#12 file whose certificate signs the programs, the library and the package (empty: unsigned)")
set(VT_SIGN_SCRIPT ${PROJECT_SOURCE_DIR}/installer/sign.sh)

# vt_shipped_binary(target)
# A program or library that users get, made as they get it:
#   - its sections page-aligned in the file too, so that Windows and Wine can map them
#     from the file instead of copying them into the program's private memory;
#   - its debug information moved to .debug/<name>.debug beside it (objcopy finds it
#     again through the debug link, and so does gdb, for reading a crash report), and
#     the program itself stripped;
#   - then, with a certificate (VT_SIGN_PKCS12), signed: last, since any change after the
#     signature breaks it.
# The tests run the same files that the package holds.
function(vt_shipped_binary target)
    target_link_options(${target} PRIVATE -Wl,--file-alignment,4096)
    set(file $<TARGET_FILE:${target}>)
    set(debug_dir $<TARGET_FILE_DIR:${target}>/.debug)
    set(debug_file ${debug_dir}/$<TARGET_FILE_NAME:${target}>.debug)
    set(sign)
    if(VT_SIGN_PKCS12)
        set(sign COMMAND ${CMAKE_COMMAND} -E env VT_SIGN_PKCS12=${VT_SIGN_PKCS12}
                         bash ${VT_SIGN_SCRIPT} ${file})
    endif()
    add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E make_directory ${debug_dir}
        COMMAND ${CMAKE_OBJCOPY} --only-keep-debug ${file} ${debug_file}
        COMMAND ${CMAKE_OBJCOPY} --strip-all --add-gnu-debuglink=${debug_file} ${file}
        ${sign}
        VERBATIM)
endfunction()
