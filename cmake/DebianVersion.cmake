# The package version, taken from git and written the way Debian compares versions, so that a
# later commit always installs over an earlier one.

# Turns DESCRIBE, the output of `git describe --tags --match 'v[0-9]*' --dirty --always
# --abbrev=7`, into a Debian version. COUNT is the number of commits (`git rev-list --count
# HEAD`), used when no tag exists yet; DESCRIBE empty means there is no git at all.
#   v1.2.0                  -> 1.2.0
#   v1.2.0-5-gabc1234       -> 1.2.0+5.gabc1234
#   v1.2.0-rc1              -> 1.2.0~rc1   (a pre-release sorts before the release)
#   abc1234-dirty, COUNT 95 -> 0.0.0+git95.gabc1234.dirty
function(p2p_debian_version out describe count)
  set(version "0.0.0")
  set(dirty "")
  if(describe MATCHES "^(.*)-dirty$")
    set(describe "${CMAKE_MATCH_1}")
    set(dirty "dirty")
  endif()
  if(describe MATCHES "^v([0-9][0-9A-Za-z.~-]*)-([0-9]+)-g([0-9a-f]+)$")
    set(version "${CMAKE_MATCH_1}")
    set(since "${CMAKE_MATCH_2}.g${CMAKE_MATCH_3}")
  elseif(describe MATCHES "^v([0-9][0-9A-Za-z.~-]*)$")
    set(version "${CMAKE_MATCH_1}")
    set(since "")
  elseif(describe MATCHES "^[0-9a-f]+$" AND count MATCHES "^[0-9]+$")
    set(since "git${count}.g${describe}")
  else()
    set(since "")
    set(dirty "")
  endif()
  # A version without a Debian revision may not contain a hyphen.
  string(REPLACE "-" "~" version "${version}")
  set(suffix "${since}")
  if(dirty)
    if(suffix)
      string(APPEND suffix ".${dirty}")
    else()
      set(suffix "${dirty}")
    endif()
  endif()
  if(suffix)
    string(APPEND version "+${suffix}")
  endif()
  set(${out} "${version}" PARENT_SCOPE)
endfunction()

# The Debian version of the source tree in DIR, read from git.
function(p2p_git_debian_version out dir)
  set(describe "")
  set(count "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" describe --tags --match "v[0-9]*" --dirty --always
                            --abbrev=7
                    WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE describe ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    execute_process(COMMAND "${GIT_EXECUTABLE}" rev-list --count HEAD
                    WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE count ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  p2p_debian_version(version "${describe}" "${count}")
  set(${out} "${version}" PARENT_SCOPE)
endfunction()
