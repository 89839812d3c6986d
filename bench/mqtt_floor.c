/* The floor for "mqtt_publish": one Eclipse Paho C asynchronous client,
 * connected once, publishes the same bytes COUNT times at QoS 1 and waits
 * until the broker has acknowledged every one.
 *
 *   mqtt_floor URI TOPIC PAYLOAD_FILE COUNT ROUNDS
 *
 * Prints "T seconds-per-message" per round. */
#include <MQTTAsync.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

/* mu guards acked and connected, which the client's callback threads write and main reads; cv is
   broadcast on every change of either, and each wait loops on its condition, so a wake-up with
   nothing new just waits again. */
static pthread_mutex_t mu = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t cv = PTHREAD_COND_INITIALIZER;
/* Sends acknowledged in the current round; main sets it back to 0 under the lock before each
   round's clock starts. */
static long acked = 0;
static int connected = 0;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec * 1e-9;
}

static void on_connect(void* ctx, MQTTAsync_successData* data) {
    (void)ctx;
    (void)data;
    pthread_mutex_lock(&mu);
    connected = 1;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
}

/* Exits the process, since main would otherwise wait on connected with nothing left to set it. */
static void on_connect_failure(void* ctx, MQTTAsync_failureData* data) {
    (void)ctx;
    fprintf(stderr, "connect failed: %d\n", data ? data->code : -1);
    exit(1);
}

static void on_acked(void* ctx, MQTTAsync_successData* data) {
    (void)ctx;
    (void)data;
    pthread_mutex_lock(&mu);
    ++acked;
    pthread_cond_broadcast(&cv);
    pthread_mutex_unlock(&mu);
}

/* Nothing is subscribed, but the client is given a message-arrived callback; any message is freed
   with its topic, and 1 is returned so the library counts it as handled. */
static int on_message(void* ctx, char* topic, int len, MQTTAsync_message* m) {
    (void)ctx;
    (void)len;
    MQTTAsync_freeMessage(&m);
    MQTTAsync_free(topic);
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 6) {
        fprintf(stderr, "usage: %s URI TOPIC PAYLOAD_FILE COUNT ROUNDS\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[3], "rb");
    if (f == NULL) {
        perror(argv[3]);
        return 1;
    }
    /* Static, so the 1 MiB buffer is not on the stack; at most the file's first 1 MiB is read, and
       the bytes read set the payload length. */
    static char payload[1 << 20];
    const size_t size = fread(payload, 1, sizeof payload, f);
    fclose(f);
    const long count = atol(argv[4]);
    const long rounds = atol(argv[5]);

    MQTTAsync client;
    MQTTAsync_create(&client, argv[1], "norvane-bench-floor", MQTTCLIENT_PERSISTENCE_NONE, NULL);
    MQTTAsync_setCallbacks(client, NULL, NULL, on_message, NULL);
    MQTTAsync_connectOptions conn = MQTTAsync_connectOptions_initializer;
    conn.keepAliveInterval = 10;
    conn.cleansession = 1;
    conn.onSuccess = on_connect;
    conn.onFailure = on_connect_failure;
    if (MQTTAsync_connect(client, &conn) != MQTTASYNC_SUCCESS) {
        return 1;
    }
    pthread_mutex_lock(&mu);
    while (!connected) {
        pthread_cond_wait(&cv, &mu);
    }
    pthread_mutex_unlock(&mu);

    for (long r = 0; r < rounds; ++r) {
        pthread_mutex_lock(&mu);
        acked = 0;
        pthread_mutex_unlock(&mu);
        const double start = now();
        for (long i = 0; i < count; ++i) {
            MQTTAsync_message msg = MQTTAsync_message_initializer;
            msg.payload = payload;
            msg.payloadlen = (int)size;
            msg.qos = 1;
            MQTTAsync_responseOptions opts = MQTTAsync_responseOptions_initializer;
            /* Each send gets on_acked, which runs once the broker acknowledges that QoS 1 publish. */
            opts.onSuccess = on_acked;
            if (MQTTAsync_sendMessage(client, argv[2], &msg, &opts) != MQTTASYNC_SUCCESS) {
                fprintf(stderr, "send failed\n");
                return 1;
            }
        }
        pthread_mutex_lock(&mu);
        /* Acks can arrive while sends are still being queued, so the count is only compared here;
           a round ends once all count sends are acknowledged. */
        while (acked < count) {
            pthread_cond_wait(&cv, &mu);
        }
        pthread_mutex_unlock(&mu);
        /* Round time divided by count: 1000 messages acknowledged in 0.5 s print T 0.0005. */
        printf("T %.9g\n", (now() - start) / (double)count);
        fflush(stdout);
    }
    MQTTAsync_disconnectOptions disc = MQTTAsync_disconnectOptions_initializer;
    MQTTAsync_disconnect(client, &disc);
    MQTTAsync_destroy(&client);
    return 0;
}
