# The Debian package (`cpack -G DEB` in a build folder): the installed layout under /usr, with the
# shared-library dependencies worked out by dpkg-shlibdeps.
include_guard(GLOBAL)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmar)
set(CPACK_PACKAGE_VENDOR tolvex)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tolvex <packages@quillmar.app>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "download manager with resume, a queue and a schedule")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE https://quillmar.app/)
# The long description below the summary line.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
"Quillmar downloads files over HTTP and HTTPS with several connections per file
and resumes them after any interruption; it also downloads HLS streams (AES-128
included) and, through yt-dlp, pages of video sites. Downloads wait in a
persistent queue with a weekly schedule, speed limits and retries, and a browser
extension can hand its downloads over.")
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Loaded or started at run time, so dpkg-shlibdeps cannot see them: Qt's display plugins (xcb,
# wayland), and bsdtar, which unpacks the video tools that "Install video support" fetches.
set(CPACK_DEBIAN_PACKAGE_DEPENDS "qt6-qpa-plugins, libarchive-tools")
# Started as programs: the remux of HLS streams (and video downloads' merging), "Show in folder"
# and "Open", the Downloads folder, sleep and shut down when done. yt-dlp is not among them:
# the program fetches a current one into its tools folder, and one on the search path (Debian's
# soon falls behind the video sites) would count as installed and stop that.
# packaging/tests/started_programs.sh holds this list against what the code starts.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "ffmpeg, xdg-utils, xdg-user-dirs, systemd")

include(CPack)
