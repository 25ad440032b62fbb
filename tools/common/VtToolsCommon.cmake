# What the tools and the tests share (header only): the socket loops (SocketIo.h), the
# hex and number parsing of the tools' command lines (CommandLine.h) and the RAPI stream
# methods nobody implements (RapiStreamBase.h). Included by every folder that uses it;
# the first one defines the target.
if(TARGET vt_tools_common)
    return()
endif()
add_library(vt_tools_common INTERFACE)
# The tick arithmetic (net/Ticks.h, header only) is the program's own.
target_include_directories(vt_tools_common INTERFACE ${CMAKE_CURRENT_LIST_DIR} ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(vt_tools_common INTERFACE ws2_32)
