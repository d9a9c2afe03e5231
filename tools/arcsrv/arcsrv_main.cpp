// qx_arcsrv, the reference archive server: takes the archive client's logins
// and frames from several clients at once and stores them in SQLite; its query
// mode prints what it stored as CSV.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "arcsrv_session.hpp"
#include "arcsrv_store.hpp"

namespace {

constexpr const char* kHelp =
    "qx_arcsrv - reference archive server: accepts the archive client's login and data frames\n"
    "and stores archive values, archive status words and current values in SQLite.\n"
    "\n"
    "Serve:  qx_arcsrv --db FILE --user NAME:PASSWORD [--user ...] [--port N] [--bind ADDR] [switches]\n"
    "  --port N             TCP port (default 2500; 0 picks a free one, printed at start)\n"
    "  --bind ADDR          IPv4 address to listen on (default 127.0.0.1)\n"
    "  Prints \"qx_arcsrv: listening on ADDR:PORT\" when ready; ends on SIGTERM or SIGINT.\n"
    "  Archive rows are keyed by (tag, slot time): a slot sent twice is stored once.\n"
    "  A frame's answer carries the number of values stored, or -1 refused (test switch),\n"
    "  -2 malformed frame (a broken header also ends the connection), -3 store failed.\n"
    "Test switches:\n"
    "  --refuse-login       answer every login with \"ERROR Login\"\n"
    "  --refuse-rows=N      refuse the first N archive value frames (-1: all)\n"
    "  --stall-ms=MS        hold the answer to the first data frame(s) MS milliseconds\n"
    "  --stall-frames=N     number of data frames that stall (default 1)\n"
    "  --close-mid-frame=K  close the connection half way through the K-th data frame\n"
    "  --short-answers      answer data frames with 8 bytes\n"
    "  --garbage-answers    answer data frames with text instead of an answer block\n"
    "\n"
    "Query:  qx_arcsrv --db FILE --query TAG     CSV of the tag's archive rows\n"
    "        qx_arcsrv --db FILE --current       CSV of the current values\n"
    "        qx_arcsrv --db FILE --counts        row counts of the four tables\n";

// Stop flag written by the signal handler and read both by the accept loop below and by every
// session, which gets its address through Serve; it is atomic because a handler and several
// threads share it.
std::atomic<bool> g_stop{false};

// The handler only sets the flag; the accept loop notices it within one poll timeout of 200 ms.
void OnSignal(int) { g_stop.store(true); }

// Matches only the "--name=value" form: for "--stall-ms=500" with name "--stall-ms" it returns a
// pointer to "500", while "--stall-ms" alone or "--stall-msx=1" gives nullptr and ends as an
// unknown argument.
const char* Value(const char* arg, const char* name) {
    const size_t n = std::strlen(name);
    return std::strncmp(arg, name, n) == 0 && arg[n] == '=' ? arg + n + 1 : nullptr;
}

// Accepts a decimal number only if strtol consumes the whole text, so "12x" and "" are refused; on
// refusal *out keeps its earlier value, which is why the defaults survive a failed parse attempt.
bool ToLong(const char* text, long* out) {
    if (text == nullptr || *text == '\0') return false;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (*end != '\0') return false;
    *out = v;
    return true;
}

// Status 2 marks refused arguments, set apart from status 1 for database and socket failures.
int Usage(const char* problem) {
    std::fprintf(stderr, "qx_arcsrv: %s\n\n%s", problem, kHelp);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string db_path;
    std::string bind = "127.0.0.1";
    long port = 2500;
    enum class Mode { kServe, kQueryTag, kCurrent, kCounts } mode = Mode::kServe;
    long query_tag = 0;
    arcsrv::Shared shared;
    // Options that take a value consume the following argument with ++i; when that argument is
    // missing, next is null, no branch matches, and "--db" given last is reported as "unknown
    // argument --db".
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* next = i + 1 < argc ? argv[i + 1] : nullptr;
        const char* v = nullptr;
        if (std::strcmp(arg, "--help") == 0) {
            std::fputs(kHelp, stdout);
            return 0;
        } else if (std::strcmp(arg, "--version") == 0) {
            std::puts("qx_arcsrv 1.0");
            return 0;
        } else if (std::strcmp(arg, "--db") == 0 && next != nullptr) {
            db_path = next;
            ++i;
        } else if (std::strcmp(arg, "--port") == 0 && next != nullptr) {
            if (!ToLong(next, &port) || port < 0 || port > 65535) return Usage("bad port");
            ++i;
        } else if (std::strcmp(arg, "--bind") == 0 && next != nullptr) {
            bind = next;
            ++i;
        } else if (std::strcmp(arg, "--user") == 0 && next != nullptr) {
            const char* colon = std::strchr(next, ':');
            if (colon == nullptr || colon == next) return Usage("--user needs NAME:PASSWORD");
            // Splits at the first colon, so a password may itself contain colons and may be empty
            // ("name:"), but a name may not; giving the same name twice keeps the later password.
            shared.users[std::string(next, colon)] = colon + 1;
            ++i;
        } else if (std::strcmp(arg, "--query") == 0 && next != nullptr) {
            if (!ToLong(next, &query_tag)) return Usage("--query needs a tag number");
            // Query options simply overwrite mode, so the last one given decides what is printed.
            mode = Mode::kQueryTag;
            ++i;
        } else if (std::strcmp(arg, "--current") == 0) {
            mode = Mode::kCurrent;
        } else if (std::strcmp(arg, "--counts") == 0) {
            mode = Mode::kCounts;
        } else if (std::strcmp(arg, "--refuse-login") == 0) {
            shared.switches.refuse_login = true;
        } else if ((v = Value(arg, "--refuse-rows")) != nullptr) {
            if (!ToLong(v, &shared.switches.refuse_rows)) return Usage("bad --refuse-rows");
        } else if ((v = Value(arg, "--stall-ms")) != nullptr) {
            if (!ToLong(v, &shared.switches.stall_ms) || shared.switches.stall_ms < 0) return Usage("bad --stall-ms");
        } else if ((v = Value(arg, "--stall-frames")) != nullptr) {
            if (!ToLong(v, &shared.switches.stall_frames)) return Usage("bad --stall-frames");
        } else if ((v = Value(arg, "--close-mid-frame")) != nullptr) {
            if (!ToLong(v, &shared.switches.close_mid_frame)) return Usage("bad --close-mid-frame");
        } else if (std::strcmp(arg, "--short-answers") == 0) {
            shared.switches.short_answers = true;
        } else if (std::strcmp(arg, "--garbage-answers") == 0) {
            shared.switches.garbage_answers = true;
        } else {
            return Usage((std::string("unknown argument ") + arg).c_str());
        }
    }
    if (db_path.empty()) return Usage("--db FILE is required");

    // Query modes read an existing database, so an absent or unreadable file ends here with status
    // 1 and the errno text before the store is opened.
    if (mode != Mode::kServe && access(db_path.c_str(), R_OK) != 0) {
        std::fprintf(stderr, "qx_arcsrv: %s: %s\n", db_path.c_str(), std::strerror(errno));
        return 1;
    }
    arcsrv::Store store;
    std::string error;
    if (!store.Open(db_path, &error)) {
        std::fprintf(stderr, "qx_arcsrv: %s: %s\n", db_path.c_str(), error.c_str());
        return 1;
    }
    // In a query mode the Print function's result becomes the exit status and no socket is ever
    // made.
    switch (mode) {
        case Mode::kQueryTag: return store.PrintTag(int32_t(query_tag), stdout);
        case Mode::kCurrent: return store.PrintCurrent(stdout);
        case Mode::kCounts: return store.PrintCounts(stdout);
        case Mode::kServe: break;
    }
    // Users are checked only after the query modes returned, so queries need no --user.
    if (shared.users.empty()) return Usage("at least one --user NAME:PASSWORD is required");
    shared.store = &store;

    // With SIGPIPE ignored, writing to a peer that has already closed gives an error to the
    // session instead of ending the whole server.
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    // SO_REUSEADDR lets a restarted server bind the same port while old connections still linger
    // in TIME_WAIT.
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(port));
    // inet_pton returns 1 only for a valid dotted IPv4 address, so host names are refused here.
    if (inet_pton(AF_INET, bind.c_str(), &address.sin_addr) != 1) return Usage("bad --bind address");
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        std::fprintf(stderr, "qx_arcsrv: %s:%ld: %s\n", bind.c_str(), port, std::strerror(errno));
        return 1;
    }
    socklen_t length = sizeof address;
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    arcsrv::Say("qx_arcsrv: listening on %s:%u", bind.c_str(), unsigned(ntohs(address.sin_port)));

    // One thread per connection; finished ones are joined as the loop goes.
    struct Session {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Session> sessions;
    // Each pass first reaps finished sessions, then waits at most 200 ms for a connection, so a
    // stop request is seen within 200 ms even when no client connects.
    while (!g_stop.load()) {
        // Only threads whose done flag is set are joined and erased, so the join returns promptly
        // and running sessions are left alone.
        sessions.remove_if([](Session& s) {
            if (!s.done->load()) return false;
            s.thread.join();
            return true;
        });
        pollfd p{listener, POLLIN, 0};
        // A timeout, an error or a poll interrupted by SIGTERM or SIGINT all go back to the stop
        // check.
        if (poll(&p, 1, 200) <= 0) continue;
        sockaddr_in from{};
        socklen_t from_length = sizeof from;
        const int fd = accept(listener, reinterpret_cast<sockaddr*>(&from), &from_length);
        if (fd < 0) continue;
        char text[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
        const std::string peer = std::string(text) + ":" + std::to_string(ntohs(from.sin_port));
        arcsrv::Say("qx_arcsrv: %s: connected", peer.c_str());
        // The flag is shared between the session's entry in the list and the thread's closure,
        // which sets it as its last step so the loop knows the join will not wait long.
        auto done = std::make_shared<std::atomic<bool>>(false);
        // shared is captured by reference; that is valid because main joins every thread before
        // shared goes out of scope.
        std::thread thread([fd, peer, &shared, done] {
            arcsrv::Serve(fd, peer, &shared, &g_stop);
            done->store(true);
        });
        sessions.push_back(Session{std::move(thread), done});
    }
    // The listener is closed first so no new connection is accepted, then each remaining session
    // thread, which was also handed g_stop, is joined before the final message.
    close(listener);
    for (Session& s : sessions) s.thread.join();
    arcsrv::Say("qx_arcsrv: stopped");
    return 0;
}
