// latency_reader: reads a subscriber's output from a pipe and measures, for every event line
// whose event-id is a send time from latency_publisher, how long the event took from publish
// to print.
//
// Why a pipe: both subscribers flush each line, so each line is one write, and a reader
// blocked on the pipe wakes as soon as that write happens. Its clock reading is the moment
// the line became visible to anyone reading the output, which is what a user waits for;
// tailing a file would add the polling interval to every sample. The publisher and this
// reader run on the same machine, so they share CLOCK_REALTIME.
//
// Usage: subscriber ... | latency_reader
// Every line that is not an event line is copied to standard output as it arrives (so that a
// script can see "Subscriptions done"); at the end of input one line follows:
// "latency events=N p50_us=X p99_us=Y max_us=Z".

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

static int compare(const void* a, const void* b)
{
    const int64_t x = *(const int64_t*)a;
    const int64_t y = *(const int64_t*)b;
    return (x > y) - (x < y);
}

static double percentile_us(const int64_t* sorted, size_t count, double fraction)
{
    if (count == 0) return 0;
    size_t index = (size_t)(fraction * (double)(count - 1) + 0.5);
    return (double)sorted[index] / 1000.0;
}

int main(void)
{
    size_t count = 0;
    size_t capacity = 1 << 16;
    int64_t* samples = malloc(capacity * sizeof *samples);
    char* line = NULL;
    size_t size = 0;
    while (getline(&line, &size, stdin) != -1) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const char* id = strstr(line, " EVENT: ") != NULL ? strstr(line, "event-id='") : NULL;
        if (id == NULL) {
            fputs(line, stdout);
            fflush(stdout);
            continue;
        }
        const int64_t sent = strtoll(id + strlen("event-id='"), NULL, 10);
        if (count == capacity) {
            capacity *= 2;
            samples = realloc(samples, capacity * sizeof *samples);
        }
        samples[count++] = (int64_t)now.tv_sec * 1000000000 + now.tv_nsec - sent;
    }
    qsort(samples, count, sizeof *samples, compare);
    printf("latency events=%zu p50_us=%.1f p99_us=%.1f max_us=%.1f\n", count, percentile_us(samples, count, 0.50),
           percentile_us(samples, count, 0.99), count > 0 ? (double)samples[count - 1] / 1000.0 : 0.0);
    free(line);
    free(samples);
    return 0;
}
