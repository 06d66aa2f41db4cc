#include "clients/backend/logging/logging_impl.h"

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

namespace Client::Backend::Logging {

int startLoggerChild()
{
    int fds[2];
    // Packet mode: every write reaches the reader as one piece.
    if (pipe2(fds, O_DIRECT) != 0) {
        syslog(LOG_ERR, "Couldn't create a pipe for syslog logger");
        return -1;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        syslog(LOG_ERR, "Error forking for logger process");
        close(fds[0]);
        close(fds[1]);
        return -1;
    }
    if (pid == 0) {
        // The child keeps no write end, so it sees end of input once the
        // gateway has gone.
        close(fds[1]);
        close(0);
        dup2(fds[0], 0);
        if (fds[0] != 0)
            close(fds[0]);
        char* const argv[] = {const_cast<char*>("/usr/bin/logger"), nullptr};
        execv("/usr/bin/logger", argv);
        syslog(LOG_ERR, "Error in execv for logger");
        _exit(1);
    }
    // The gateway keeps no read end: a logger that ended then gives EPIPE
    // instead of a pipe that fills and blocks every write.
    close(fds[0]);
    signal(SIGPIPE, SIG_IGN);
    // Above the standard descriptors, so closing 1 and 2 cannot close it.
    int writeEnd = fds[1];
    if (writeEnd <= 2) {
        writeEnd = fcntl(fds[1], F_DUPFD, 3);
        close(fds[1]);
    }
    fflush(stdout);
    fflush(stderr);
    close(1);
    close(2);
    setvbuf(stdout, nullptr, _IONBF, 0);
    dup2(writeEnd, 2);
    dup2(writeEnd, 1);
    close(writeEnd);
    return pid;
}

} // namespace Client::Backend::Logging
