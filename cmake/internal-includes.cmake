# Fails where a file outside the highscores unit includes one of its rooms
# (src/highscores/): only src/highscores.cpp and the rooms themselves may.
file(GLOB_RECURSE candidates ${ROOT}/src/*.cpp ${ROOT}/src/*.h ${ROOT}/src/*.c
  ${ROOT}/tests/*.cpp ${ROOT}/tests/*.h ${ROOT}/tests/*.c
  ${ROOT}/fuzz/*.cpp ${ROOT}/bench/*.cpp)
set(offenders "")
foreach(candidate IN LISTS candidates)
  if(candidate STREQUAL "${ROOT}/src/highscores.cpp" OR candidate MATCHES "^${ROOT}/src/highscores/")
    continue()
  endif()
  file(STRINGS ${candidate} includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"highscores/")
  if(includes)
    list(APPEND offenders ${candidate})
  endif()
endforeach()
if(offenders)
  list(JOIN offenders "\n  " shown)
  message(FATAL_ERROR "These include a room of the highscores unit, which is internal to it:\n  ${shown}")
endif()
