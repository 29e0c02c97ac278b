#pragma once
/* The C interface between the desktop runner `quillmar` and the UI in data/app.so. The runner
 * creates the QApplication (organisation and application name set) and the hidden main window,
 * then calls the entry with the command line (program name dropped) and these services. */

#ifdef __cplusplus
extern "C" {
#endif

struct QuillmarDesktopServices {
    /* The runner's main window, a QMainWindow*; the UI sizes, shows and destroys it. */
    void* main_window;
    /* The folder holding the runner (absolute, the file system's bytes, which need not be valid
     * UTF-8), where data/ lies. */
    const char* program_folder;
};

/* Starts the UI on the running event loop. Returns 0 when the UI was created, non-zero when not
 * (the runner then ends with exit code 1). */
typedef int (*QuillmarAppEntry)(int argc, const char* const* argv,
                                const struct QuillmarDesktopServices* services);
#define QUILLMAR_APP_ENTRY_NAME "quillmar_app_main"

/* Asks the UI to run its quit sequence (the runner's answer to SIGTERM and SIGINT). */
typedef void (*QuillmarAppQuit)(void);
#define QUILLMAR_APP_QUIT_NAME "quillmar_app_quit"

#ifdef __cplusplus
}
#endif
