/* The test guest's UDP echo server, which its busybox lacks (its nc speaks TCP only): sends
 * every datagram that reaches the port back to its sender, unchanged, until it is killed.
 * Built statically by build-guest.sh into the guest's initramfs.
 *
 * Usage: udp-echo PORT */
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: udp-echo PORT\n");
        return 2;
    }
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    local.sin_port = htons((unsigned short)atoi(argv[1]));
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    if (fd < 0 || bind(fd, (struct sockaddr*)&local, sizeof local) != 0) {
        perror("udp-echo");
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
