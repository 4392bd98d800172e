// slow_reader: a reader that takes its input at a fixed rate, as a terminal over a slow link or
// a busy consumer of a pipe does.
//
// Usage: subscriber ... | slow_reader <bytes-per-second> <file>
// Copies standard input into the file, a block of at most 4 KiB at a time, sleeping after each
// block as long as the rate asks, until the end of input.

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc != 3 || atol(argv[1]) <= 0) {
        fprintf(stderr, "usage: slow_reader <bytes-per-second> <file>\n");
        return 2;
    }
    const double rate = (double)atol(argv[1]);
    FILE* out = fopen(argv[2], "wb");
    if (out == NULL) {
        perror(argv[2]);
        return 1;
    }
    char block[4096];
    for (;;) {
        const ssize_t got = read(0, block, sizeof block);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        if (fwrite(block, 1, (size_t)got, out) != (size_t)got || fflush(out) != 0) {
            perror(argv[2]);
            return 1;
        }
        const double seconds = got / rate;
        struct timespec pause = {(time_t)seconds, (long)((seconds - (time_t)seconds) * 1e9)};
        while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {}
    }
    return fclose(out) == 0 ? 0 : 1;
}
