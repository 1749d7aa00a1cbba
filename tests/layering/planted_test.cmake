# cmake -P: each include below breaks the layering and is caught alone, on the real tree.
#   cmake -DSOURCE_DIR=<repo> -P planted_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake)

set(breaches
    "protocol/uP2PCommon.h>PrivateChannel.h"         # a floor up: the wire's names need no keys
    "connection/TcpClient.cpp>DatagramSocket.h"      # sideways: the TCP side knows no UDP side
    "server/registry/Registry.cpp>uNATClient.h"      # the other program
    "server/registry/Registry.h>Relay.h")            # up: bookkeeping below the relay
foreach(breach IN LISTS breaches)
  check_layering("${SOURCE_DIR}" "${breach}" faults)
  if(NOT faults EQUAL 1)
    message(FATAL_ERROR "${breach}: ${faults} fault(s) found, not 1")
  endif()
endforeach()
