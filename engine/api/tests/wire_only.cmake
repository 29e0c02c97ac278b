# Fails when a file of the wire definition (engine/api, shared with the UI) includes anything but
# the standard library, the leaf helpers of base/ and the wire definition itself: Asio, the
# engine's runtime or any other
# part of the tree would follow it into the UI.
#
# Run as: cmake -DSOURCE_DIR=<engine/api> -P wire_only.cmake
if(NOT SOURCE_DIR)
  message(FATAL_ERROR "SOURCE_DIR is not set")
endif()

file(GLOB sources "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp" "${SOURCE_DIR}/*.hpp.in")
if(NOT sources)
  message(FATAL_ERROR "no sources found under ${SOURCE_DIR}")
endif()
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS lines)
    if(line MATCHES "#[ \t]*include[ \t]*\"(engine/api|base)/[a-z_0-9]+\\.hpp\"")
      continue()
    endif()
    # Standard headers have no folder and no extension.
    if(line MATCHES "#[ \t]*include[ \t]*<[a-z_]+>")
      continue()
    endif()
    file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
    string(STRIP "${line}" line)
    string(APPEND found "  ${shown}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "the wire definition includes more than itself and the standard library:\n${found}")
endif()
