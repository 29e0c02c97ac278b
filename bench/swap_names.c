/* Another user's hand in a folder they can write: swaps two names with renameat2's
 * RENAME_EXCHANGE as fast as it can, counting the swaps made, until SIGTERM; prints the count.
 *
 *     swap_names NAME_A NAME_B      (in the folder, as the other user) */
#define _GNU_SOURCE
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>

static volatile sig_atomic_t stop;

static void on_term(int sig) {
    (void)sig;
    stop = 1;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s NAME_A NAME_B\n", argv[0]);
        return 2;
    }
    signal(SIGTERM, on_term);
    unsigned long swaps = 0;
    while (!stop) {
        if (renameat2(AT_FDCWD, argv[1], AT_FDCWD, argv[2], RENAME_EXCHANGE) == 0) {
            ++swaps;
        }
    }
    printf("%lu\n", swaps);
    return 0;
}
