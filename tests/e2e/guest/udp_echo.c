/* The test guest's UDP echo, which its busybox lacks (its nc speaks TCP only). As a server it
 * sends every datagram that reaches the port back to its sender, unchanged, until it is
 * killed. As a client it sends COUNT datagrams to HOST:PORT one at a time (1 to 1472 bytes,
 * in turn, their bytes from the process's id, so that two clients' datagrams differ) and waits
 * up to 5 s for each one's echo; it prints "ECHOED COUNT MICROSECONDS" and exits 0 when every
 * echo came back unchanged, or says what went wrong and exits 1. Built statically by
 * build-guest.sh into the guest's initramfs; the end to end builds it for the host too.
 *
 * Usage: udp-echo PORT | udp-echo HOST PORT COUNT */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

static int serve(int fd, unsigned short port) {
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("udp-echo: bind");
        return 1;
    }
    for (;;) {
        char buf[2048];
        struct sockaddr_in peer;
        socklen_t length = sizeof peer;
        ssize_t n = recvfrom(fd, buf, sizeof buf, 0, (struct sockaddr*)&peer, &length);
        if (n >= 0) {
            sendto(fd, buf, (size_t)n, 0, (struct sockaddr*)&peer, length);
        }
    }
}

static long long nowMicros(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000 + t.tv_nsec / 1000;
}

static int ask(int fd, const char* host, unsigned short port, int count) {
    static const size_t sizes[] = {1, 100, 512, 1000, 1472};
    struct sockaddr_in remote = {0};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    if (inet_pton(AF_INET, host, &remote.sin_addr) != 1 ||
        connect(fd, (struct sockaddr*)&remote, sizeof remote) != 0) {
        perror("udp-echo: connect");
        return 1;
    }
    struct timeval wait = {5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const int seed = (int)getpid();
    long long start = nowMicros();
    for (int i = 0; i < count; i++) {
        char out[1472], in[2048];
        size_t size = sizes[i % (sizeof sizes / sizeof sizes[0])];
        for (size_t j = 0; j < size; j++) {
            out[j] = (char)(seed + i * 31 + (int)j);
        }
        send(fd, out, size, 0);
        ssize_t n = recv(fd, in, sizeof in, 0);
        if (n != (ssize_t)size || memcmp(in, out, size) != 0) {
            printf("FAILED datagram %d of %zu bytes: %s\n", i, size,
                   n < 0 ? "no echo within 5 s" : "the echo differs");
            return 1;
        }
    }
    printf("ECHOED %d %lld\n", count, nowMicros() - start);
    return 0;
}

int main(int argc, char** argv) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        perror("udp-echo: socket");
        return 1;
    }
    if (argc == 2) {
        return serve(fd, (unsigned short)atoi(argv[1]));
    }
    if (argc == 4) {
        return ask(fd, argv[1], (unsigned short)atoi(argv[2]), atoi(argv[3]));
    }
    fprintf(stderr, "usage: udp-echo PORT | udp-echo HOST PORT COUNT\n");
    return 2;
}
