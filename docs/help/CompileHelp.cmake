# cmake -DCHMCMD=... -DSOURCE=docs/help[/fr-CA] -DSHARED=docs/help -DSTAGE=dir
#       -DPICTURE=about.bmp -DOUTPUT=.../VTBridge.chm
#       -DVERSION_SHOWN=4.05 -DVERSION_BUILD=29 -P CompileHelp.cmake
# Stages one language's help sources with what all languages share (the style sheet,
# any screenshots in SHARED/images, the About picture) and compiles them. The pages say
# the version as @VT_VERSION_SHOWN@ and @VT_VERSION_BUILD@, filled in here from the
# build's version (cmake/VtVersion.cmake). Any warning or error of the compiler (a file
# missing from the project, for instance) fails the build.
file(REMOVE_RECURSE ${STAGE})
file(MAKE_DIRECTORY ${STAGE}/images)
if(DEFINED SHARED AND NOT SHARED STREQUAL SOURCE)
    file(GLOB shared ${SHARED}/*.css)
    file(COPY ${shared} DESTINATION ${STAGE})
    if(EXISTS ${SHARED}/images)
        file(COPY ${SHARED}/images/ DESTINATION ${STAGE}/images)
    endif()
endif()
file(GLOB pages ${SOURCE}/*.htm ${SOURCE}/*.css ${SOURCE}/*.hhp ${SOURCE}/*.hhc
     ${SOURCE}/*.hhk)
file(COPY ${pages} DESTINATION ${STAGE})
if(EXISTS ${SOURCE}/images)
    file(COPY ${SOURCE}/images/ DESTINATION ${STAGE}/images)  # screenshots, if any
endif()
file(COPY ${PICTURE} DESTINATION ${STAGE}/images)

# The pages are Windows-1252 or Latin-1 text: replaced as bytes, nothing else touched.
if(NOT VERSION_SHOWN OR NOT VERSION_BUILD)
    message(FATAL_ERROR "VERSION_SHOWN and VERSION_BUILD are needed")
endif()
file(GLOB staged ${STAGE}/*.htm)
foreach(page IN LISTS staged)
    file(READ ${page} text)
    string(REPLACE "@VT_VERSION_SHOWN@" "${VERSION_SHOWN}" text "${text}")
    string(REPLACE "@VT_VERSION_BUILD@" "${VERSION_BUILD}" text "${text}")
    if(text MATCHES "@VT_[A-Z_]+@")
        message(FATAL_ERROR "${page}: ${CMAKE_MATCH_0} is not filled in here")
    endif()
    file(WRITE ${page} "${text}")
endforeach()

execute_process(COMMAND ${CHMCMD} VTBridge.hhp
                WORKING_DIRECTORY ${STAGE}
                RESULT_VARIABLE result
                OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(NOT result EQUAL 0 OR output MATCHES "(Warning|Error|exception)")
    message(FATAL_ERROR "chmcmd failed (${result}):\n${output}")
endif()
if(NOT EXISTS ${STAGE}/VTBridge.chm)
    message(FATAL_ERROR "chmcmd wrote no VTBridge.chm:\n${output}")
endif()
get_filename_component(dir ${OUTPUT} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(COPY_FILE ${STAGE}/VTBridge.chm ${OUTPUT})
