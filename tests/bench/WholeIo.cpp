// Loops over partial reads and writes until the whole buffer has moved.
#include "WholeIo.h"

#include <unistd.h>

#include <cerrno>

#include "Failure.h"

namespace bench {

// Retries after EINTR and advances past partial writes. It returns false on an error or on a write
// of zero bytes, leaving errno as write set it.
bool writeWhole(int fd, const uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t put = ::write(fd, bytes, length);
        if (put < 0 && errno == EINTR) {
            continue;
        }
        if (put <= 0) {
            return false;
        }
        bytes += put;
        length -= static_cast<size_t>(put);
    }
    return true;
}

bool readWhole(int fd, uint8_t* bytes, size_t length) {
    while (length > 0) {
        ssize_t got = ::read(fd, bytes, length);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            // End of stream becomes EPIPE, so a caller that reports errno has a reason to show.
            if (got == 0) {
                errno = EPIPE;
            }
            return false;
        }
        bytes += got;
        length -= static_cast<size_t>(got);
    }
    return true;
}

// Stops the benchmark through fail when writeWhole falls short.
void writeAll(int fd, const uint8_t* bytes, size_t length) {
    if (!writeWhole(fd, bytes, length)) {
        fail("write");
    }
}

void readAll(int fd, uint8_t* bytes, size_t length) {
    if (!readWhole(fd, bytes, length)) {
        fail("read");
    }
}

}  // namespace bench
