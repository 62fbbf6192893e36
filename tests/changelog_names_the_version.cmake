# The newest entry of CHANGELOG.md names the version the build is: run with -DCHANGELOG= and
# -DVERSION=.
file(STRINGS ${CHANGELOG} headings REGEX "^## ")
list(GET headings 0 newest)
if(NOT newest STREQUAL "## ${VERSION}")
  message(FATAL_ERROR "CHANGELOG.md opens with \"${newest}\", the build is version ${VERSION}")
endif()
