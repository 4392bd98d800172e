// write_limit: how fast this machine takes vesk-watch's output when nothing else is in the way.
// Writes the line that vesk-watch prints for each event of a burst from vesk-publish on one
// channel, with one flush per line as vesk-watch flushes, and no daemon at all.
//
// Usage: write_limit <channel> <count>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv)
{
    if (argc != 3) {
        fprintf(stderr, "Usage: write_limit <channel> <count>\n");
        return 2;
    }
    const char* channel = argv[1];
    const long long count = atoll(argv[2]);
    // vesk-publish numbers a channel's events from 1, each id the channel, "-" and the number.
    for (long long number = 1; number <= count; ++number) {
        printf("<%s> EVENT: channel='%s' event-id='%s-%lld'\n", channel, channel, channel, number);
        if (fflush(stdout) != 0) {
            perror("write_limit");
            return 1;
        }
    }
    return 0;
}
