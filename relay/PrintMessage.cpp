/*
 * Sends the text to standard output with write(), going on after a partial write until nothing is
 * left.
 */
#include "relay/PrintMessage.h"

#include <cerrno>
#include <unistd.h>

void PrintMessage(std::string_view text) noexcept
{
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t n = write(STDOUT_FILENO, p, left);
        if (n < 0)
        {
            // Interrupted before any byte went out, so the same bytes are tried again.
            if (errno == EINTR)
                continue;
            return; // a closed standard output loses the message, nothing more
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}
