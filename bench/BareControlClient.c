/* The least a control client can do, for the round-trip benchmark to compare with: connect to the
 * socket, send one framed request, read the framed reply and write its body to standard output.
 * Usage: KelvoryBareClient <socket path> <request body>. Exit 0 once a whole reply is read. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { replyLimit = 64 * 1024 * 1024 };

static int sendAll(int fd, const void* bytes, size_t length) {
    const char* next = bytes;
    while (length > 0) {
        ssize_t sent = send(fd, next, length, MSG_NOSIGNAL);
        if (sent <= 0) return 0;
        next += sent;
        length -= (size_t)sent;
    }
    return 1;
}

static int receiveAll(int fd, void* bytes, size_t length) {
    char* next = bytes;
    while (length > 0) {
        ssize_t got = recv(fd, next, length, 0);
        if (got <= 0) return 0;
        next += got;
        length -= (size_t)got;
    }
    return 1;
}

int main(int argc, char** argv) {
    if (argc != 3) return 64;
    struct sockaddr_un address;
    memset(&address, 0, sizeof address);
    address.sun_family = AF_UNIX;
    if (strlen(argv[1]) >= sizeof address.sun_path) return 64;
    strcpy(address.sun_path, argv[1]);
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, (const struct sockaddr*)&address, sizeof address) != 0) return 2;

    size_t length = strlen(argv[2]);
    unsigned char header[4] = {(unsigned char)(length >> 24), (unsigned char)(length >> 16),
                               (unsigned char)(length >> 8), (unsigned char)length};
    if (!sendAll(fd, header, sizeof header) || !sendAll(fd, argv[2], length)) return 1;

    unsigned char replyHeader[4];
    if (!receiveAll(fd, replyHeader, sizeof replyHeader)) return 1;
    uint32_t replyLength = (uint32_t)replyHeader[0] << 24 | (uint32_t)replyHeader[1] << 16 |
                           (uint32_t)replyHeader[2] << 8 | (uint32_t)replyHeader[3];
    if (replyLength > replyLimit) return 1;
    char* reply = malloc(replyLength ? replyLength : 1);
    if (!reply || !receiveAll(fd, reply, replyLength)) return 1;
    fwrite(reply, 1, replyLength, stdout);
    free(reply);
    close(fd);
    return 0;
}
