#pragma once
// For test programs that start the real engine library. Include from one file of a program only:
// it defines the sanitizer's hook.

// OpenSSL's one-time initialisation (run by curl's global init on an engine thread) keeps a
// per-thread error mark that is never released; it is not the UI's and does not grow. The
// sanitizer's fast unwinder stops inside libcrypto, so the module is named. The UI itself never
// calls OpenSSL.
extern "C" __attribute__((used)) const char* __lsan_default_suppressions() {
    return "leak:libcrypto.so\n";
}
