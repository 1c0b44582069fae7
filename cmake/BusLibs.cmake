# Chooses the bus libraries: the system's libubox/libubus when found (they ship no pkg-config
# files), else the project's own from platform/ubox and platform/ubus. GW_BUS_LIBS forces either.
# Result: GW_OWN_BUS_LIBS, and the targets gw_ubox, gw_blobmsg_json, gw_ubus to link against.
# GW_BUS_TIME_BITS (64 or 32) is the time_t the system's libraries were built with (32-bit
# targets only).
set(GW_BUS_TIME_BITS "64" CACHE STRING "time_t bits of the system's bus libraries on a 32-bit target: 64 or 32")
set_property(CACHE GW_BUS_TIME_BITS PROPERTY STRINGS 64 32)
find_path(UBUS_SYS_INCLUDE_DIR libubus.h)
find_library(UBOX_SYS_LIBRARY ubox)
find_library(BLOBMSG_JSON_SYS_LIBRARY blobmsg_json)
find_library(UBUS_SYS_LIBRARY ubus)

set(_found OFF)
if(UBUS_SYS_INCLUDE_DIR AND UBOX_SYS_LIBRARY AND BLOBMSG_JSON_SYS_LIBRARY AND UBUS_SYS_LIBRARY)
  set(_found ON)
endif()

if(GW_BUS_LIBS STREQUAL "system")
  if(NOT _found)
    message(FATAL_ERROR "GW_BUS_LIBS=system but libubox/libubus were not found")
  endif()
  set(GW_OWN_BUS_LIBS OFF)
elseif(GW_BUS_LIBS STREQUAL "own")
  set(GW_OWN_BUS_LIBS ON)
else()
  if(_found)
    set(GW_OWN_BUS_LIBS OFF)
  else()
    set(GW_OWN_BUS_LIBS ON)
  endif()
endif()

if(NOT TARGET gw_ubox)
  add_library(gw_ubox INTERFACE)
  add_library(gw_blobmsg_json INTERFACE)
  add_library(gw_ubus INTERFACE)
  if(GW_OWN_BUS_LIBS)
    message(STATUS "bus libraries: the project's own")
    target_link_libraries(gw_ubox INTERFACE ubox)
    target_link_libraries(gw_blobmsg_json INTERFACE blobmsg_json gw_ubox)
    target_link_libraries(gw_ubus INTERFACE ubus gw_ubox)
  else()
    message(STATUS "bus libraries: system (${UBUS_SYS_LIBRARY})")
    target_include_directories(gw_ubox INTERFACE ${UBUS_SYS_INCLUDE_DIR})
    target_link_libraries(gw_ubox INTERFACE ${UBOX_SYS_LIBRARY})
    target_link_libraries(gw_blobmsg_json INTERFACE ${BLOBMSG_JSON_SYS_LIBRARY} ${JSONC_LIBRARY} gw_ubox)
    target_link_libraries(gw_ubus INTERFACE ${UBUS_SYS_LIBRARY} gw_ubox)
    # On a 32-bit target the system's libraries and the app daemon share structures that hold
    # a struct timeval (uloop_timeout, also inside runqueue tasks and the bus context), so both
    # must agree on time_t. Libraries built with a 32-bit one make the app daemon's 32-bit too.
    if(CMAKE_SIZEOF_VOID_P EQUAL 4 AND GW_BUS_TIME_BITS STREQUAL "32")
      message(STATUS "bus libraries: 32-bit time_t, so the app daemon's time_t is 32-bit as well")
      target_compile_options(gw_ubox INTERFACE -U_TIME_BITS)
    endif()
  endif()
endif()

# Tests run with the broker and client that go with the libraries. With the system's, bin/ubusd
# and bin/ubus are small wrappers around the system's programs (found beside the libraries),
# and each integration test runs in a mount namespace of its own: those libraries connect to
# /var/run/ubus/ubus.sock whatever the root directory, and that must be the test's broker,
# never the machine's.
set(GW_TEST_LAUNCHER "" CACHE INTERNAL "runs each integration test")
if(NOT GW_OWN_BUS_LIBS AND GW_HOST_PLATFORM)
  find_program(UBUSD_SYS_PROGRAM ubusd PATH_SUFFIXES sbin)
  find_program(UBUS_SYS_PROGRAM ubus)
  if(NOT UBUSD_SYS_PROGRAM OR NOT UBUS_SYS_PROGRAM)
    message(FATAL_ERROR "the system's bus libraries were found, but not its ubusd and ubus")
  endif()
  get_filename_component(_libdir ${UBUS_SYS_LIBRARY} DIRECTORY)
  set(_wrap ${CMAKE_BINARY_DIR}/bus-wrappers)
  # The broker makes the directory of its built-in default socket: give it its own /run.
  file(WRITE ${_wrap}/ubusd "#!/bin/sh\nLD_LIBRARY_PATH=${_libdir} exec unshare -m sh -c \
'mount -t tmpfs gwrun /run && exec \"$0\" \"$@\"' ${UBUSD_SYS_PROGRAM} \"$@\"\n")
  file(WRITE ${_wrap}/ubus "#!/bin/sh\nLD_LIBRARY_PATH=${_libdir} exec ${UBUS_SYS_PROGRAM} \"$@\"\n")
  file(COPY ${_wrap}/ubusd ${_wrap}/ubus DESTINATION ${CMAKE_BINARY_DIR}/bin
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)
  set(GW_TEST_LAUNCHER sh ${PROJECT_SOURCE_DIR}/tests/integration/private_run.sh
    CACHE INTERNAL "runs each integration test")
endif()
