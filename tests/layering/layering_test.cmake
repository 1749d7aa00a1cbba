# cmake -P: no include of the product breaks its layering (Floors.cmake).
#   cmake -DSOURCE_DIR=<repo> -P layering_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/CheckLayering.cmake)

check_layering("${SOURCE_DIR}" "" faults)
if(faults GREATER 0)
  message(FATAL_ERROR "${faults} include(s) break the layering")
endif()
