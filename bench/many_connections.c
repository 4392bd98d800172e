// many_connections: gives the daemon a crowd to list. Opens <connections> connections with
// <subscriptions> subscriptions each, on the distinct subjects bench.crowd.<c>.<s>, then holds
// them until SIGINT or SIGTERM.
//
// Usage: NATS_URL=nats://127.0.0.1:<port> many_connections <connections> <subscriptions>
// Prints "Ready" once the server holds every subscription.

#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void fail(const char* what, natsStatus status)
{
    fprintf(stderr, "many_connections: %s: %s\n", what, natsStatus_GetText(status));
    exit(1);
}

int main(int argc, char** argv)
{
    if (argc != 3 || atoi(argv[1]) <= 0 || atoi(argv[2]) <= 0) {
        fprintf(stderr, "Usage: NATS_URL=<url> many_connections <connections> <subscriptions>\n");
        return 2;
    }
    const int connections = atoi(argv[1]);
    const int per_connection = atoi(argv[2]);
    const char* url = getenv("NATS_URL");
    if (url == NULL) url = NATS_DEFAULT_URL;

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    // Synchronous subscriptions: nothing is published to them, and they need no delivery thread.
    natsConnection** ncs = calloc(connections, sizeof *ncs);
    natsSubscription** subs = calloc((size_t)connections * per_connection, sizeof *subs);
    for (int c = 0; c < connections; ++c) {
        natsStatus status = natsConnection_ConnectTo(&ncs[c], url);
        if (status != NATS_OK) fail("connect", status);
        for (int s = 0; s < per_connection; ++s) {
            char subject[64];
            snprintf(subject, sizeof subject, "bench.crowd.%d.%d", c, s);
            status = natsConnection_SubscribeSync(&subs[(size_t)c * per_connection + s], ncs[c], subject);
            if (status != NATS_OK) fail(subject, status);
        }
        status = natsConnection_FlushTimeout(ncs[c], 10000);
        if (status != NATS_OK) fail("flush", status);
    }
    printf("Ready\n");
    fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);

    for (int c = 0; c < connections; ++c) natsConnection_Close(ncs[c]);
    for (size_t i = 0; i < (size_t)connections * per_connection; ++i) natsSubscription_Destroy(subs[i]);
    for (int c = 0; c < connections; ++c) natsConnection_Destroy(ncs[c]);
    free(subs);
    free(ncs);
    nats_CloseAndWait(5000);
    return 0;
}
