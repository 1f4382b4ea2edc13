/* The least a control client can do, for the round-trip benchmark to compare with: connect to the
 * socket, send one framed request, answer the server's challenge when one comes, read the framed
 * reply and write its body to standard output.
 * Usage: KelvoryBareClient <socket path> <request body>. Exit 0 once a whole reply is read;
 * 2 when nothing listens at the socket. */

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

enum { replyLimit = 64 * 1024 * 1024, nonceLimit = 256 };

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

static int sendFrame(int fd, const char* body, size_t length) {
    unsigned char header[4] = {(unsigned char)(length >> 24), (unsigned char)(length >> 16),
                               (unsigned char)(length >> 8), (unsigned char)length};
    return sendAll(fd, header, sizeof header) && sendAll(fd, body, length);
}

/* One frame's body, terminated by a zero byte; null when it couldn't be read. */
static char* receiveFrame(int fd) {
    unsigned char header[4];
    if (!receiveAll(fd, header, sizeof header)) return NULL;
    uint32_t length = (uint32_t)header[0] << 24 | (uint32_t)header[1] << 16 | (uint32_t)header[2] << 8 | (uint32_t)header[3];
    if (length > replyLimit) return NULL;
    char* body = malloc(length + 1);
    if (!body || !receiveAll(fd, body, length)) {
        free(body);
        return NULL;
    }
    body[length] = 0;
    return body;
}

/* The nonce of a challenge ({"challenge":"<hex>",...}); 0 when the body is no challenge. */
static int challengeNonce(const char* body, char* nonce) {
    const char* at = strstr(body, "\"challenge\"");
    if (!at) return 0;
    at += strlen("\"challenge\"");
    while (*at == ' ' || *at == ':') ++at;
    if (*at++ != '"') return 0;
    size_t length = 0;
    while (at[length] && at[length] != '"') ++length;
    if (at[length] != '"' || length == 0 || length > nonceLimit) return 0;
    memcpy(nonce, at, length);
    nonce[length] = 0;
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

    if (!sendFrame(fd, argv[2], strlen(argv[2]))) return 1;

    char* reply = receiveFrame(fd);
    if (!reply) return 1;
    char nonce[nonceLimit + 1];
    if (challengeNonce(reply, nonce)) {
        free(reply);
        char answer[nonceLimit + 32];
        const int written = snprintf(answer, sizeof answer, "{\"answer\":\"%s\"}", nonce);
        if (!sendFrame(fd, answer, (size_t)written)) return 1;
        reply = receiveFrame(fd);
        if (!reply) return 1;
    }
    fputs(reply, stdout);
    free(reply);
    close(fd);
    return 0;
}
