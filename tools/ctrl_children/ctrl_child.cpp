// ctrl_child: plays a supervised program for the supervisor's tests.  Its
// arguments are steps run in order; words that are no step are only recorded.
//
//   record=FILE               append "start pid=.. ppid=.. ms=.. args=[..].." now, "end ..." before exit=
//   log=SEV,CODE,TEXT         one log message (CODE decimal or 0x..; TEXT without blanks)
//   sleep=MS                  wait
//   every=MS,SEV,CODE,TEXT    from now on one message every MS milliseconds, forever
//   flood=TEXT                from now on as many messages as the queue takes, forever
//   grandchild=TEXT           fork a child that logs TEXT (INFO) and ends; wait for it
//   exit=STATUS               end with this status
//   signal=SIG                raise this signal (no core file)
//   stop                      stop itself (SIGSTOP)
//
// After the last step it stays silent until killed.
#include <fcntl.h>
#include <signal.h>
#include <sys/msg.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "qx.h"

namespace {

std::string g_record;

long long NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

void Record(const std::string& line) {
    if (g_record.empty()) return;
    const int fd = open(g_record.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    const ssize_t ignored = write(fd, line.data(), line.size());
    (void)ignored;
    close(fd);
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

struct Message {
    int severity = PMS_INFO;
    int code = 0;
    std::string text;
};

// "SEV,CODE,TEXT"
Message ParseMessage(std::string_view message) {
    Message m;
    const std::size_t a = message.find(',');
    const std::size_t b = a == std::string_view::npos ? a : message.find(',', a + 1);
    if (b == std::string_view::npos) {
        m.text = std::string(message);
        return m;
    }
    m.severity = std::atoi(std::string(message.substr(0, a)).c_str());
    m.code = static_cast<int>(std::strtol(std::string(message.substr(a + 1, b - a - 1)).c_str(), nullptr, 0));
    m.text = std::string(message.substr(b + 1));
    return m;
}

void Send(const Message& m) { writeMsg(&rMsq, static_cast<ePMSeverity>(m.severity), m.code, "%s", m.text.c_str()); }

// As many messages as the queue takes, waiting a millisecond when it is full.
[[noreturn]] void Flood(const std::string& text) {
    QX_LogMsg message;
    for (unsigned long sequence = 0;; ++sequence) {
        std::memset(&message, 0, sizeof message);
        message.mtype = QX_LOG_MSG_TYPE;
        message.pid = static_cast<int32_t>(getpid());
        message.ppid = static_cast<int32_t>(getppid());
        message.severity = PMS_DEBUG;
        message.time = static_cast<int64_t>(time(nullptr));
        std::snprintf(message.text, sizeof message.text, "%s %lu\n", text.c_str(), sequence);
        while (msgsnd(rMsq.msqId, &message, QX_LOG_BODY_SIZE, IPC_NOWAIT) != 0) {
            if (errno != EAGAIN && errno != EINTR) openMsg(&rMsq);
            SleepMs(1);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    openMsg(&rMsq);
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("record=")) {
            g_record = std::string(arg.substr(7));
            std::string line = "start pid=" + std::to_string(getpid()) + " ppid=" + std::to_string(getppid()) +
                               " ms=" + std::to_string(NowMs()) + " args=";
            for (int j = 1; j < argc; ++j) line += "[" + std::string(argv[j]) + "]";
            Record(line + "\n");
        }
    }
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("log=")) {
            Send(ParseMessage(arg.substr(4)));
        } else if (arg.starts_with("sleep=")) {
            SleepMs(std::atol(argv[i] + 6));
        } else if (arg.starts_with("every=")) {
            const std::string_view rest = arg.substr(6);
            const std::size_t comma = rest.find(',');
            const long period = std::atol(std::string(rest.substr(0, comma)).c_str());
            const Message m = ParseMessage(comma == std::string_view::npos ? "" : rest.substr(comma + 1));
            for (;;) {
                Send(m);
                SleepMs(period);
            }
        } else if (arg.starts_with("flood=")) {
            Flood(std::string(arg.substr(6)));
        } else if (arg.starts_with("grandchild=")) {
            const std::string text(arg.substr(11));
            std::fflush(stdout);
            const pid_t pid = fork();
            if (pid == 0) {
                writeMsg(&rMsq, PMS_INFO, 0, "%s", text.c_str());
                _exit(0);
            }
            int status = 0;
            if (pid > 0) waitpid(pid, &status, 0);
        } else if (arg.starts_with("exit=")) {
            Record("end pid=" + std::to_string(getpid()) + " ms=" + std::to_string(NowMs()) + "\n");
            std::fflush(stdout);
            _exit(std::atoi(argv[i] + 5));
        } else if (arg.starts_with("signal=")) {
            const rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            Record("end pid=" + std::to_string(getpid()) + " ms=" + std::to_string(NowMs()) + "\n");
            const int signal_number = std::atoi(argv[i] + 7);
            signal(signal_number, SIG_DFL);  // a sanitizer's handler would turn it into an exit
            raise(signal_number);
        } else if (arg == "stop") {
            raise(SIGSTOP);
        }
    }
    for (;;) pause();
}
