# What the installed files and the packages say about the project: version, date, web address.
include(DebianVersion)

# No public web address yet: the home page and the screenshot live under this one base.
set(P2P_PROJECT_URL "https://p2pchat.example.org" CACHE STRING
    "Home page; the screenshot is expected at <url>/screenshot.png")
set(P2P_PROJECT_LICENSE "LicenseRef-proprietary" CACHE STRING
    "SPDX expression of the project's licence, for the AppStream metadata")

# An address at the project's example domain until the project has a domain of its own.
set(P2P_MAINTAINER "P2P Client developers <maintainers@p2pchat.example.org>")

p2p_git_debian_version(P2P_PACKAGE_VERSION "${PROJECT_SOURCE_DIR}")
# The date of the commit built in a git --format (%cs, %cD), so that the same commit always gives
# the same metadata; today's, in the string(TIMESTAMP) format fallback, outside git.
function(p2p_commit_date out git_format fallback)
  set(date "")
  find_package(Git QUIET)
  if(GIT_FOUND)
    execute_process(COMMAND "${GIT_EXECUTABLE}" log -1 --format=${git_format}
                    WORKING_DIRECTORY "${PROJECT_SOURCE_DIR}" OUTPUT_VARIABLE date ERROR_QUIET
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
  endif()
  if(NOT date)
    string(TIMESTAMP date "${fallback}" UTC)
  endif()
  set(${out} "${date}" PARENT_SCOPE)
endfunction()
p2p_commit_date(P2P_RELEASE_DATE %cs "%Y-%m-%d")
# The same date as Debian's changelog writes it.
p2p_commit_date(P2P_CHANGELOG_DATE %cD "%a, %d %b %Y %H:%M:%S +0000")
message(STATUS "Package version ${P2P_PACKAGE_VERSION} (${P2P_RELEASE_DATE})")
