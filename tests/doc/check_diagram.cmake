# Fails when RENDERED was not rendered from SOURCE as it is now: scripts/render-diagram writes the
# source's SHA-256 into the SVG. File times cannot tell, since a checkout gives both the same.
file(SHA256 ${SOURCE} source_hash)
file(STRINGS ${RENDERED} recorded REGEX "<!-- source sha256: [0-9a-f]+ -->" LIMIT_COUNT 1)
string(REGEX MATCH "sha256: ([0-9a-f]+)" matched "${recorded}")
set(recorded_hash "${CMAKE_MATCH_1}")
if(NOT recorded_hash STREQUAL source_hash)
  message(FATAL_ERROR "${RENDERED} is older than ${SOURCE}: run scripts/render-diagram")
endif()
file(READ ${RENDERED} svg LIMIT 4096)
if(NOT svg MATCHES "<svg")
  message(FATAL_ERROR "${RENDERED} is no SVG")
endif()
