# The tests' own temporary folder: STEP=prepare makes it empty, STEP=check fails when anything is
# left in it, naming what.
#
# Run as: cmake -DFOLDER=<folder> -DSTEP=prepare|check -P temp_folder_check.cmake
if(NOT FOLDER OR NOT STEP)
  message(FATAL_ERROR "FOLDER and STEP must be set")
endif()

if(STEP STREQUAL "prepare")
  file(REMOVE_RECURSE "${FOLDER}")
  file(MAKE_DIRECTORY "${FOLDER}")
elseif(STEP STREQUAL "check")
  file(GLOB left LIST_DIRECTORIES true RELATIVE "${FOLDER}" "${FOLDER}/*" "${FOLDER}/.*")
  if(left)
    list(JOIN left ", " names)
    message(FATAL_ERROR "The tests left behind in ${FOLDER}: ${names}")
  endif()
else()
  message(FATAL_ERROR "Unknown STEP ${STEP}")
endif()
