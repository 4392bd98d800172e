// latency_publisher: publishes <rate> events a second for <seconds> seconds on one channel,
// each with its send time (CLOCK_REALTIME, nanoseconds) as its Vesk-Event-Id, so that whoever
// sees the printed line can tell how long the event took from publish to print.
//
// Usage: NATS_URL=nats://127.0.0.1:<port> latency_publisher <channel> <rate> <seconds>
// Prints "Sent N events" when done.

#include <nats/nats.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static void fail(const char* what, natsStatus status)
{
    fprintf(stderr, "latency_publisher: %s: %s\n", what, natsStatus_GetText(status));
    exit(1);
}

static int64_t clock_ns(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return (int64_t)now.tv_sec * 1000000000 + now.tv_nsec;
}

int main(int argc, char** argv)
{
    if (argc != 4 || atol(argv[2]) <= 0 || atol(argv[3]) <= 0) {
        fprintf(stderr, "Usage: NATS_URL=<url> latency_publisher <channel> <rate> <seconds>\n");
        return 2;
    }
    const char* channel = argv[1];
    const int64_t interval = 1000000000 / atol(argv[2]);
    const long total = atol(argv[2]) * atol(argv[3]);
    const char* url = getenv("NATS_URL");
    if (url == NULL) url = NATS_DEFAULT_URL;

    natsOptions* opts = NULL;
    natsStatus status = natsOptions_Create(&opts);
    if (status == NATS_OK) status = natsOptions_SetURL(opts, url);
    // Without it an event waits in the client's buffer for the flusher thread, and that wait
    // would be counted against the subscriber.
    if (status == NATS_OK) status = natsOptions_SetSendAsap(opts, true);
    natsConnection* nc = NULL;
    if (status == NATS_OK) status = natsConnection_Connect(&nc, opts);
    if (status != NATS_OK) fail("connect", status);

    // Paced against absolute deadlines, so that a late wake-up does not slow the rate.
    int64_t deadline = clock_ns(CLOCK_MONOTONIC);
    for (long i = 0; i < total; ++i) {
        deadline += interval;
        const struct timespec at = {.tv_sec = deadline / 1000000000, .tv_nsec = deadline % 1000000000};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, NULL);

        char id[32];
        snprintf(id, sizeof id, "%lld", (long long)clock_ns(CLOCK_REALTIME));
        natsMsg* msg = NULL;
        status = natsMsg_Create(&msg, channel, NULL, "latency", 7);
        if (status == NATS_OK) status = natsMsgHeader_Set(msg, "Vesk-Event-Id", id);
        if (status == NATS_OK) status = natsConnection_PublishMsg(nc, msg);
        natsMsg_Destroy(msg);
        if (status != NATS_OK) fail("publish", status);
    }
    status = natsConnection_FlushTimeout(nc, 10000);
    if (status != NATS_OK) fail("flush", status);
    printf("Sent %ld events\n", total);

    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    nats_CloseAndWait(2000);
    return 0;
}
