# cmake -P: the git describe to Debian version conversion, on a table of cases, and the order
# dpkg gives the results (a later commit must install over an earlier one).
cmake_minimum_required(VERSION 3.25)
include("${CMAKE_CURRENT_LIST_DIR}/../../cmake/DebianVersion.cmake")

# describe | commit count | expected version
set(cases
    "v1.2.0|40|1.2.0"
    "v1.2.0-5-gabc1234|45|1.2.0+5.gabc1234"
    "v1.2.0-5-gabc1234-dirty|45|1.2.0+5.gabc1234.dirty"
    "v1.2.0-dirty|40|1.2.0+dirty"
    "v1.2.0-rc1|38|1.2.0~rc1"
    "v1.2.0-rc1-2-g0123456|40|1.2.0~rc1+2.g0123456"
    "75b2b2b|95|0.0.0+git95.g75b2b2b"
    "75b2b2b-dirty|95|0.0.0+git95.g75b2b2b.dirty"
    "1234567|9|0.0.0+git9.g1234567"
    "||0.0.0"
    "75b2b2b||0.0.0"
    "release-7|7|0.0.0")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";" fields "${row}")
  list(GET fields 0 describe)
  list(GET fields 1 count)
  list(GET fields 2 expected)
  p2p_debian_version(got "${describe}" "${count}")
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "'${describe}' (${count} commits): got '${got}', expected '${expected}'")
  endif()
  execute_process(COMMAND dpkg --validate-version "${got}" RESULT_VARIABLE invalid)
  if(invalid)
    message(SEND_ERROR "'${got}' is not a valid Debian version")
  endif()
endforeach()

# Each version must sort strictly after the one before it.
set(ascending
    "0.0.0" "0.0.0+git9.g1234567" "0.0.0+git95.g75b2b2b" "0.0.0+git95.g75b2b2b.dirty"
    "0.0.0+git100.g0000000" "1.2.0~rc1" "1.2.0~rc1+2.g0123456" "1.2.0" "1.2.0+5.gabc1234"
    "1.2.0+12.gabc1234" "1.10.0")
set(previous "")
foreach(version IN LISTS ascending)
  if(previous)
    execute_process(COMMAND dpkg --compare-versions "${previous}" lt "${version}"
                    RESULT_VARIABLE not_less)
    if(not_less)
      message(SEND_ERROR "dpkg does not sort '${previous}' before '${version}'")
    endif()
  endif()
  set(previous "${version}")
endforeach()
