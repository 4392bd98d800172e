// minimal_subscriber: the yardstick for vesk-watch. Subscribes to the channels named on the
// command line, directly on the NATS C client, and prints vesk-watch's event line with one
// flush per message until SIGINT or SIGTERM.
//
// Usage: NATS_URL=nats://127.0.0.1:<port> minimal_subscriber <channel>...
// Standard output carries only the event lines; "Subscribed to N channels" on standard error
// says that the server holds every subscription.

#include <nats/nats.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>

static void fail(const char* what, natsStatus status)
{
    fprintf(stderr, "minimal_subscriber: %s: %s\n", what, natsStatus_GetText(status));
    exit(1);
}

// Runs on the client's shared delivery thread.
static void on_message(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure)
{
    (void)nc;
    (void)sub;
    const char* id = "";
    if (natsMsgHeader_Get(msg, "Vesk-Event-Id", &id) != NATS_OK) id = "";
    printf("<%s> EVENT: channel='%s' event-id='%s'\n", (const char*)closure, natsMsg_GetSubject(msg), id);
    fflush(stdout);
    natsMsg_Destroy(msg);
}

int main(int argc, char** argv)
{
    if (argc < 2) {
        fprintf(stderr, "Usage: NATS_URL=<url> minimal_subscriber <channel>...\n");
        return 2;
    }
    const char* url = getenv("NATS_URL");
    if (url == NULL) url = NATS_DEFAULT_URL;

    // Blocked before the client starts its threads, so that they inherit the mask and the
    // signal reaches only sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, NULL);

    natsOptions* opts = NULL;
    natsStatus status = natsOptions_Create(&opts);
    if (status == NATS_OK) status = natsOptions_SetURL(opts, url);
    // The client's shared delivery thread, as vesk-watch's bus client uses it: by default every
    // subscription gets a thread of its own, ten thousand of them for ten thousand channels.
    if (status == NATS_OK) status = natsOptions_UseGlobalMessageDelivery(opts, true);
    natsConnection* nc = NULL;
    if (status == NATS_OK) status = natsConnection_Connect(&nc, opts);
    if (status != NATS_OK) fail("connect", status);

    const int count = argc - 1;
    natsSubscription** subs = calloc(count, sizeof *subs);
    for (int i = 0; i < count; ++i) {
        status = natsConnection_Subscribe(&subs[i], nc, argv[i + 1], on_message, argv[i + 1]);
        if (status != NATS_OK) fail(argv[i + 1], status);
        // The client's default limits drop messages once a burst outpaces the printing.
        status = natsSubscription_SetPendingLimits(subs[i], -1, -1);
        if (status != NATS_OK) fail("pending limits", status);
    }
    status = natsConnection_FlushTimeout(nc, 10000);
    if (status != NATS_OK) fail("flush", status);
    fprintf(stderr, "Subscribed to %d channels\n", count);

    int signal = 0;
    sigwait(&stop, &signal);

    // Closed before the subscriptions go: this client version can crash its reader thread when
    // a live subscription is destroyed.
    natsConnection_Close(nc);
    for (int i = 0; i < count; ++i) natsSubscription_Destroy(subs[i]);
    free(subs);
    natsConnection_Destroy(nc);
    natsOptions_Destroy(opts);
    nats_CloseAndWait(2000);
    return 0;
}
