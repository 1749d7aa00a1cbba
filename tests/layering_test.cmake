# cmake -P: no include climbs up a floor. The client's folders stand on floors, the lowest
# first; a file includes headers of its own floor or below, never of one above it (the hand-off
# queue once sat in app/ while peer/ and connection/ used it).
#   cmake -DSOURCE_DIR=<repo> -P layering_test.cmake
cmake_minimum_required(VERSION 3.25)

# folder | floor
set(floors "protocol|0" "net|0" "handoff|0" "crypto|0" "connection|1" "peer|1" "delivery|1" "app|2" "app/qt|3")

set(header_floor_keys "")
foreach(row IN LISTS floors)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 folder)
  list(GET row 1 floor)
  file(GLOB headers RELATIVE "${SOURCE_DIR}/${folder}" "${SOURCE_DIR}/${folder}/*.h")
  foreach(h IN LISTS headers)
    set("floor_of_${h}" ${floor})
    set("folder_of_${h}" ${folder})
  endforeach()
endforeach()

set(climbs 0)
foreach(row IN LISTS floors)
  string(REPLACE "|" ";" row "${row}")
  list(GET row 0 folder)
  list(GET row 1 floor)
  file(GLOB sources "${SOURCE_DIR}/${folder}/*.h" "${SOURCE_DIR}/${folder}/*.cpp")
  foreach(source IN LISTS sources)
    file(STRINGS "${source}" includes REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      if(DEFINED "floor_of_${header}" AND ${floor_of_${header}} GREATER ${floor})
        message(NOTICE "${source}: includes ${header} from ${folder_of_${header}}/, "
                       "a floor above ${folder}/")
        math(EXPR climbs "${climbs} + 1")
      endif()
    endforeach()
  endforeach()
endforeach()
if(climbs GREATER 0)
  message(FATAL_ERROR "${climbs} include(s) climb up a floor")
endif()
