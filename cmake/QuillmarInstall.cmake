# Install rules: the runnable tree as one folder, <prefix>/lib/quillmar, holding the desktop
# program, the browser host, the engine library and data/ side by side (they find each other
# through /proc/self/exe), plus what a desktop needs to list the program: a bin/ link, the
# desktop entry, the icon and the AppStream metainfo.
include_guard(GLOBAL)

set(QUILLMAR_APP_ID com.tolvex.Quillmar)
set(QUILLMAR_INSTALL_DIR lib/quillmar)
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging/linux)

install(TARGETS quillmar quillmar-host RUNTIME DESTINATION ${QUILLMAR_INSTALL_DIR})
install(TARGETS quillmar_bridge LIBRARY DESTINATION ${QUILLMAR_INSTALL_DIR})
install(TARGETS app LIBRARY DESTINATION ${QUILLMAR_INSTALL_DIR}/data)
# The assets (logo, icon font) and the companion extension, when the build put it into the tree.
install(DIRECTORY ${QUILLMAR_DIST_DIR}/data/assets DESTINATION ${QUILLMAR_INSTALL_DIR}/data)
install(DIRECTORY ${QUILLMAR_DIST_DIR}/extension DESTINATION ${QUILLMAR_INSTALL_DIR} OPTIONAL)

# bin/quillmar: a relative link, so the tree can be moved or unpacked elsewhere as a whole.
file(MAKE_DIRECTORY ${PROJECT_BINARY_DIR}/packaging/bin)
file(CREATE_LINK ../${QUILLMAR_INSTALL_DIR}/quillmar ${PROJECT_BINARY_DIR}/packaging/bin/quillmar
  SYMBOLIC)
install(FILES ${PROJECT_BINARY_DIR}/packaging/bin/quillmar DESTINATION bin)

install(FILES ${packaging_dir}/${QUILLMAR_APP_ID}.svg
  DESTINATION share/icons/hicolor/scalable/apps)
install(FILES ${packaging_dir}/${QUILLMAR_APP_ID}.metainfo.xml DESTINATION share/metainfo)
# The desktop entry names the program by its full path, known only at install time.
install(CODE "
  set(QUILLMAR_DESKTOP_IN \"${packaging_dir}/${QUILLMAR_APP_ID}.desktop.in\")
  set(QUILLMAR_DESKTOP_NAME \"${QUILLMAR_APP_ID}.desktop\")
  set(QUILLMAR_DESKTOP_WORK_DIR \"${PROJECT_BINARY_DIR}/packaging/desktop\")
")
install(SCRIPT ${PROJECT_SOURCE_DIR}/cmake/QuillmarInstallDesktopEntry.cmake)
