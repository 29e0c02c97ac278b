# Runs at install time: writes the desktop entry with Exec naming <prefix>/bin/quillmar and
# installs it into <prefix>/share/applications.

# `cmake --install --prefix` takes a relative prefix from the current folder, as the files do;
# Exec needs the full path.
get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(program "${prefix}/bin/quillmar")
# Inside a quoted Exec argument ", `, $ and \ take a backslash; the string-value escapes of the
# file then double every backslash once more, and % starts a field code, so it is written %%.
string(REGEX REPLACE "([\"`$\\\\])" "\\\\\\1" exec "${program}")
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(QUILLMAR_DESKTOP_EXEC "\"${exec}\"")

# One file per destination: a package build and a prefix install may run at the same time.
string(MD5 destination "$ENV{DESTDIR}|${CMAKE_INSTALL_PREFIX}")
set(entry "${QUILLMAR_DESKTOP_WORK_DIR}/${destination}/${QUILLMAR_DESKTOP_NAME}")
configure_file("${QUILLMAR_DESKTOP_IN}" "${entry}" @ONLY)
file(INSTALL "${entry}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
