// The common log: one line per message of any program and per own message,
// written synchronously, reopened after a lost descriptor, rotated by size.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "ctrl.hpp"

namespace qx_ctrl {

const char* SeverityWord(int severity) {
    switch (severity) {
        case PMS_DEBUG: return "DEBG";
        case PMS_OK: return "  OK";
        case PMS_INFO: return "INFO";
        case PMS_WARNING: return "WARN";
        case PMS_ERROR: return " ERR";
        default: return "----";
    }
}

std::size_t FormatLogLine(std::span<char, kLineBufferSize> out, const char* source, time_t when, int severity,
                          int32_t code, std::string_view text) {
    tm local{};
    if (localtime_r(&when, &local) == nullptr) local = tm{};
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%02d-%02d:%02d:%02d", local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    const int prefix = std::snprintf(out.data(), out.size(), "%10.*s: %s %4s,%2X: ", static_cast<int>(kShortNameMax),
                                     source, stamp, SeverityWord(severity), static_cast<unsigned>(code));
    std::size_t used = std::min(static_cast<std::size_t>(std::max(prefix, 0)), out.size() - 1);

    // A text too long for the rest of the buffer is cut; its line end stays,
    // so the next line still starts on a line of its own.
    const std::size_t room = out.size() - 1 - used;
    if (text.size() <= room) {
        std::memcpy(out.data() + used, text.data(), text.size());
        used += text.size();
    } else if (!text.empty() && text.back() == '\n' && room > 0) {
        std::memcpy(out.data() + used, text.data(), room - 1);
        used += room - 1;
        out[used++] = '\n';
    } else {
        std::memcpy(out.data() + used, text.data(), room);
        used += room;
    }
    out[used] = '\0';
    return used;
}

bool RotatedLogName(std::span<char> out, const char* logPath, const tm& local) {
    if (out.empty()) return false;
    const int n = std::snprintf(out.data(), out.size(), "%s-%04d-%02d-%02d_%02d-%02d", logPath, local.tm_year + 1900,
                                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min);
    if (n < 0 || static_cast<std::size_t>(n) >= out.size()) {
        out[0] = '\0';
        return false;
    }
    return true;
}

namespace {

bool Exists(const char* path) {
    struct stat info {};
    return lstat(path, &info) == 0;
}

// A second rotation within the same minute would replace the first one's
// file (or leave it uncompressed, gzip refusing to overwrite the .gz, and
// lose it at the third): later rotations of a minute get "-2", "-3", ...
void MakeRotatedNameFree(std::span<char> name) {
    const std::size_t base = strnlen(name.data(), name.size());
    char gz[kRotatedNameSize + 8];
    for (int n = 2; n < 1000; ++n) {
        std::snprintf(gz, sizeof gz, "%s.gz", name.data());
        if (!Exists(name.data()) && !Exists(gz)) return;
        std::snprintf(name.data() + base, name.size() - base, "-%d", n);
    }
}

}  // namespace

int CompressFile(const char* path) {
    std::fflush(stdout);
    const pid_t pid = fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        // The path is one argument: blanks, quotes or ';' in it stay part of the name.
        signal(SIGPIPE, SIG_DFL);
        char gzip[] = "gzip";
        char separator[] = "--";
        char* argv[] = {gzip, separator, const_cast<char*>(path), nullptr};
        execvp(gzip, argv);
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return status;
}

int openLog(CtrlState& state) {
    if (state.LogFd >= 0) close(state.LogFd);
    // Not close-on-exec: the children inherit the descriptor.
    state.LogFd = open(state.szLogFileName, O_RDWR | O_CREAT | O_APPEND | O_SYNC, 0666);
    if (state.LogFd < 0) {
        const int error = errno;
        std::printf("qx_ctrl: open(): errno=%d (%s)\n", error, std::strerror(error));
        std::fflush(stdout);
        return -error;
    }
    return 0;
}

int closeLog(CtrlState& state) {
    if (state.LogFd >= 0) close(state.LogFd);
    state.LogFd = -1;
    return 0;
}

namespace {

ssize_t WriteSome(int fd, const char* data, std::size_t size) {
    ssize_t n;
    do {
        n = write(fd, data, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

}  // namespace

int writeLog(CtrlState& state, const char* text, int* length) {
    const std::size_t total = static_cast<std::size_t>(std::max(*length, 0));
    std::size_t pos = 0;
    ssize_t last = 0;
    while (pos < total) {
        last = WriteSome(state.LogFd, text + pos, total - pos);
        if (last > 0) {
            pos += static_cast<std::size_t>(last);
            continue;
        }
        // Lost descriptor (or one never opened): reopen under the path and retry once.
        closeLog(state);
        openLog(state);
        last = WriteSome(state.LogFd, text + pos, total - pos);
        const int error = errno;
        char notice[128];
        const int noticeLength =
            std::snprintf(notice, sizeof notice, "writeLog: CLOSE --- OPEN --- WRITE: nRet=%d, nFd=%d\n",
                          static_cast<int>(last), state.LogFd);
        if (last > 0) {
            pos += static_cast<std::size_t>(last);
            WriteSome(state.LogFd, notice, static_cast<std::size_t>(noticeLength));
            continue;
        }
        std::fputs(notice, stdout);
        std::printf("writeLog: write(): fd=%d, nPos=%d, errno=%d (%s)\nMsg=%.*s\n", state.LogFd, static_cast<int>(pos),
                    error, std::strerror(error),
                    static_cast<int>(strnlen(text, std::min<std::size_t>(total, kLineBufferSize - 1))), text);
        std::fflush(stdout);
        return -1;
    }
    return static_cast<int>(last);
}

int writeLogMsg(CtrlState& state, int severity, const char* text) {
    std::array<char, kLineBufferSize> line;
    int length =
        static_cast<int>(FormatLogLine(line, kOwnSource, state.ops.now(), severity, 0, text != nullptr ? text : ""));
    return writeLog(state, line.data(), &length);
}

int LogMsgf(CtrlState& state, int severity, const char* format, ...) {
    // Larger than a line, so that a long text is cut by the line format,
    // which keeps its line end.
    char text[4 * kLineBufferSize];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    return writeLogMsg(state, severity, text);
}

int writeProgMsg(CtrlState& state, const QX_LogMsg& message, const ProgEntry& entry) {
    // The text as received, bounded by its field even without a terminator.
    const std::string_view text(message.text, strnlen(message.text, sizeof message.text));
    std::array<char, kLineBufferSize> line;
    int length = static_cast<int>(
        FormatLogLine(line, entry.ShortName, static_cast<time_t>(message.time), message.severity, message.code, text));
    return writeLog(state, line.data(), &length);
}

int checkLog(CtrlState& state) {
    struct stat info {};
    if (state.LogFd < 0 || fstat(state.LogFd, &info) != 0) return 0;
    if (info.st_size <= state.nMaxLogFileSize) return 0;

    const time_t now = state.ops.now();
    tm local{};
    localtime_r(&now, &local);
    std::array<char, kRotatedNameSize> rotated;
    if (!RotatedLogName(rotated, state.szLogFileName, local)) return 0;  // cannot happen: sized for any path
    MakeRotatedNameFree(rotated);

    closeLog(state);
    if (rename(state.szLogFileName, rotated.data()) != 0) {
        const int error = errno;
        std::printf("writeLog: rename(): errno=%d (%s)\n", error, std::strerror(error));
        std::fflush(stdout);
        return openLog(state);
    }
    openLog(state);
    return CompressFile(rotated.data());
}

}  // namespace qx_ctrl
