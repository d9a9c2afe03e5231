// The FUSE side of the fake sysfs.  The kernel's requests are answered by a
// server process of its own, forked when the tree is mounted: a process that
// answers for files it holds open itself could never close them when it dies
// (its own flush would wait for its own dead server), so the test side only
// talks to the server over a socket.  The server is killed when the process
// that made it ends, and its end aborts whatever is still open on the mount.
#include "fake_sysfs.hpp"

#include <fcntl.h>
#include <linux/fuse.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <csignal>
#include <cstdio>
#include <deque>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

namespace fake_sysfs {

namespace {

// Each node answers as one of these kinds; the kind picks its mode in Attr, its text in Content
// and its checks in Store.
enum class Kind { Dir, Export, Unexport, Direction, Edge, Value, IioRaw };

// Export and unexport accept line numbers 0 through 1023 only.
constexpr int kMaxGpio = 1024;
// Builds the files in_voltage0_raw through in_voltage7_raw.
constexpr int kIioChannels = 8;
// Passed to the kernel as max_write in the INIT reply, so no single write request carries more
// payload than this.
constexpr uint32_t kMaxWrite = 4096;
// One read of the FUSE device returns one whole request, so this buffer must hold a request header
// plus the largest write payload.
constexpr size_t kBufferSize = 1 << 17;
// Both the server and Ask size their receive buffers to this, and the 'W' answer is cut to fit it.
constexpr size_t kCommandSize = 1 << 16;  // one command or answer at most
// How long the kernel may keep names and attributes it looked up.  On a
// board they are the kernel's own and cost no request; here each costs a
// round trip through this server, which the links' CPU figures would carry.
constexpr uint64_t kCacheSeconds = 60;

// Copying through memcpy reads a header or argument at any offset of the char buffer without
// needing T's alignment.
template <typename T>
T Load(const char* at) {
    T value;
    std::memcpy(&value, at, sizeof value);
    return value;
}

// A written text as the kernel's store functions see it: a trailing line
// feed does not count.
std::string_view Stripped(std::string_view text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\0')) text.remove_suffix(1);
    // Every trailing feed or NUL goes, so "high\n\n" compares equal to "high".
    return text;
}

// Base 0 lets "0x10" parse as 16 and "010" as 8. The whole stripped text must be consumed, so
// "12\n" passes while "12 x" and "" fail.
bool ParseLong(std::string_view text, long* value) {
    const std::string copy(Stripped(text));
    if (copy.empty()) return false;
    char* end = nullptr;
    errno = 0;
    const long parsed = std::strtol(copy.c_str(), &end, 0);
    if (errno != 0 || end == copy.c_str() || *end != '\0') return false;
    *value = parsed;
    return true;
}

// Permission errors become Refused and all others runtime_error, with a text such as "/dev/fuse: "
// followed by strerror's words.
[[noreturn]] void Throw(const std::string& what, int error) {
    const std::string text = what + ": " + std::strerror(error);
    if (error == EACCES || error == EPERM) throw Refused(text);
    throw std::runtime_error(text);
}

// The lambda runs once per process and its result is cached. unshare gives a new mount namespace,
// and remounting "/" recursively private keeps the fake mount from propagating back out. A failure
// returns false and is never retried.
bool MovedToPrivateMountNamespace() {
    static const bool moved = [] {
        if (unshare(CLONE_NEWNS) != 0) return false;
        return mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
    }();
    return moved;
}

// Lives only in the forked child and runs single-threaded: Serve takes kernel requests and test
// commands in turn, and both paths share the same maps.
struct Server {
    // Nodes are never erased. An unexported GPIO's nodes are only marked hidden, so an id the
    // kernel holds always still names a node.
    struct Node {
        uint64_t parent = 0;
        std::string name;
        Kind kind = Kind::Dir;
        int number = -1;      // GPIO or IIO channel
        bool hidden = false;  // an unexported GPIO's files
    };
    // Keyed by the fh handed to the kernel at open, and erased at release.
    struct OpenFile {
        uint64_t node = 0;
        uint64_t seen = 0;  // edges of the GPIO this file has read past
        uint64_t kh = 0;    // the kernel's poll handle, 0 until polled
    };

    int fuse_fd = -1;
    int command_fd = -1;
    // Keyed by the nodeid the kernel sends. The root is FUSE_ROOT_ID, with parent 0.
    std::map<uint64_t, Node> nodes;
    std::map<uint64_t, OpenFile> files;
    // operator[] here creates a default GpioState on first use, so SetLevel and Store can make
    // entries for lines never exported.
    std::map<int, GpioState> gpios;
    // A channel without text reads as "0\n".
    std::map<int, std::string> analog;
    std::map<int, bool> analog_broken;
    std::deque<std::string> writes;  // the newest kept_writes accepted writes
    uint64_t writes_dropped = 0;     // older ones, no longer kept
    // The constructor sets this to at least 1.
    size_t kept_writes = kKeptWrites;
    // Ids only grow and are never reused, so 0 can mean "no node" in Child and AnyChild.
    uint64_t next_node = FUSE_ROOT_ID + 1;
    // File handles count up from 1 and are never reused.
    uint64_t next_file = 1;

    // Adds without checking for an existing name; Export checks with AnyChild first.
    uint64_t Add(uint64_t parent, std::string name, Kind kind, int number = -1) {
        const uint64_t id = next_node++;
        nodes[id] = Node{parent, std::move(name), kind, number};
        return id;
    }
    // A linear scan over every node, returning the lowest matching id. Hidden nodes are skipped,
    // so an unexported GPIO's directory looks absent. Returns 0 when nothing matches.
    uint64_t Child(uint64_t parent, std::string_view name) const {
        for (const auto& [id, node] : nodes)
            if (node.parent == parent && node.name == name && !node.hidden) return id;
        return 0;
    }
    // Any child of that name, hidden or not.
    uint64_t AnyChild(uint64_t parent, std::string_view name) const {
        // Export uses this to find a hidden directory it can show again.
        for (const auto& [id, node] : nodes)
            if (node.parent == parent && node.name == name) return id;
        return 0;
    }
    // Set by Build; Export and AnyChild need it.
    uint64_t gpio_dir = 0;

    // Must run before Serve. It lays out class/gpio with export and unexport, and
    // bus/iio/devices/iio:device0 with one raw file per channel.
    void Build() {
        nodes[FUSE_ROOT_ID] = Node{0, "", Kind::Dir, -1};
        const uint64_t cls = Add(FUSE_ROOT_ID, "class", Kind::Dir);
        gpio_dir = Add(cls, "gpio", Kind::Dir);
        Add(gpio_dir, "export", Kind::Export);
        Add(gpio_dir, "unexport", Kind::Unexport);
        const uint64_t bus = Add(FUSE_ROOT_ID, "bus", Kind::Dir);
        const uint64_t iio = Add(bus, "iio", Kind::Dir);
        const uint64_t devices = Add(iio, "devices", Kind::Dir);
        const uint64_t device = Add(devices, "iio:device0", Kind::Dir);
        for (int channel = 0; channel < kIioChannels; ++channel)
            Add(device, "in_voltage" + std::to_string(channel) + "_raw", Kind::IioRaw, channel);
    }

    // The answer to the request being dispatched, sent by Serve.
    std::vector<char> reply;

    // Takes a positive errno and stores it negated, as FUSE replies carry it: ENOENT goes out as
    // -2. On error the body is dropped, leaving a header-only reply.
    void Reply(uint64_t unique, int error, const void* body, size_t size) {
        fuse_out_header header{};
        const size_t body_size = error == 0 ? size : 0;
        header.len = static_cast<uint32_t>(sizeof header + body_size);
        header.error = -error;
        header.unique = unique;
        reply.resize(sizeof header + body_size);
        std::memcpy(reply.data(), &header, sizeof header);
        if (body_size > 0) std::memcpy(reply.data() + sizeof header, body, body_size);
    }
    // A header-only reply with the given errno.
    void Error(uint64_t unique, int error) { Reply(unique, error, nullptr, 0); }

    // Every file claims 4096 bytes, as sysfs attributes do, so readers ask for a page. Direction,
    // Edge and Value take the default 0644 case.
    fuse_attr Attr(uint64_t id, const Node& node) const {
        fuse_attr attr{};
        attr.ino = id;
        const auto now = static_cast<uint64_t>(time(nullptr));
        attr.atime = attr.mtime = attr.ctime = now;
        attr.blksize = 4096;
        switch (node.kind) {
            case Kind::Dir:
                attr.mode = S_IFDIR | 0755;
                attr.nlink = 2;
                break;
            case Kind::Export:
            case Kind::Unexport:
                attr.mode = S_IFREG | 0200;
                attr.nlink = 1;
                attr.size = 4096;
                break;
            case Kind::IioRaw:
                attr.mode = S_IFREG | 0444;
                attr.nlink = 1;
                attr.size = 4096;
                break;
            default:
                attr.mode = S_IFREG | 0644;
                attr.nlink = 1;
                attr.size = 4096;
                break;
        }
        return attr;
    }

    // A GPIO's directory keeps its node numbers across unexport and export,
    // so the names the kernel caches below it stay right; a node that is
    // hidden answers ENOENT, as the kernel's removed files do.
    void Export(int gpio) {
        // Creates the state on first export.
        GpioState& state = gpios[gpio];
        state.exported = true;
        const std::string name = "gpio" + std::to_string(gpio);
        // A re-export shows the old hidden nodes again instead of adding a second directory with
        // the same name.
        if (AnyChild(gpio_dir, name) != 0) return ShowGpio(gpio, true);
        // The directory carries the GPIO number too, so ShowGpio hides it along with its files,
        // and Lookup gives it no cache time.
        const uint64_t dir = Add(gpio_dir, name, Kind::Dir, gpio);
        Add(dir, "direction", Kind::Direction, gpio);
        Add(dir, "edge", Kind::Edge, gpio);
        Add(dir, "value", Kind::Value, gpio);
    }
    // Only hides the nodes; the state's direction, edge and level stay for the next export.
    void Unexport(int gpio) {
        gpios[gpio].exported = false;
        ShowGpio(gpio, false);
    }
    // Matches nodes by number. IIO channels also carry small numbers, so the kind test keeps
    // channel 3 from hiding when GPIO 3 is unexported.
    void ShowGpio(int gpio, bool shown) {
        for (auto& [id, node] : nodes)
            if (node.number == gpio && node.kind != Kind::IioRaw && node.kind != Kind::Export &&
                node.kind != Kind::Unexport)
                node.hidden = !shown;
    }

    // Direction, Edge and Value nodes are only made by Export, after gpios holds their state, so
    // at finds it. On success *error is left untouched.
    std::string Content(const Node& node, int* error) const {
        switch (node.kind) {
            // Each read builds the text fresh from the state, so it always shows the current
            // value.
            case Kind::Direction: return gpios.at(node.number).direction + "\n";
            case Kind::Edge: return gpios.at(node.number).edge + "\n";
            case Kind::Value: return std::to_string(gpios.at(node.number).level) + "\n";
            case Kind::IioRaw: {
                const auto broken = analog_broken.find(node.number);
                if (broken != analog_broken.end() && broken->second) {
                    *error = EIO;
                    return {};
                }
                const auto text = analog.find(node.number);
                // Stored text is returned verbatim; SetAnalogText adds no line feed.
                return text != analog.end() ? text->second : "0\n";
            }
            default: *error = EIO; return {};
        }
    }

    // The kernel's store functions; 0 or an errno.
    int Store(const Node& node, std::string_view text) {
        // The stripped text is used for word compares. ParseLong strips for itself and gets the
        // raw text.
        const std::string_view value = Stripped(text);
        long number = 0;
        switch (node.kind) {
            case Kind::Export:
                // "17\n" exports 17; "1024", "-1" or "x" give EINVAL.
                if (!ParseLong(text, &number) || number < 0 || number >= kMaxGpio) return EINVAL;
                // Exporting an already exported line fails with EBUSY.
                if (gpios[static_cast<int>(number)].exported) return EBUSY;
                Export(static_cast<int>(number));
                Record("export " + std::to_string(number));
                return 0;
            case Kind::Unexport:
                if (!ParseLong(text, &number) || number < 0 || number >= kMaxGpio) return EINVAL;
                // Unexporting a line that is not exported gives EINVAL.
                if (!gpios[static_cast<int>(number)].exported) return EINVAL;
                Unexport(static_cast<int>(number));
                Record("unexport " + std::to_string(number));
                return 0;
            case Kind::Direction: {
                GpioState& state = gpios.at(node.number);
                if (value == "in") {
                    state.direction = "in";
                } else if (value == "out" || value == "low" || value == "high") {
                    state.direction = "out";
                    state.level = value == "high" ? 1 : 0;
                } else {
                    return EINVAL;
                }
                break;
            }
            case Kind::Edge:
                if (value != "none" && value != "rising" && value != "falling" && value != "both") return EINVAL;
                gpios.at(node.number).edge = std::string(value);
                break;
            case Kind::Value: {
                GpioState& state = gpios.at(node.number);
                // Writing the value of an input gives EPERM, and the level stays.
                if (state.direction != "out") return EPERM;
                if (!ParseLong(text, &number)) return EINVAL;
                // Any nonzero number counts as high, so "5" stores 1.
                state.level = number != 0 ? 1 : 0;
                break;
            }
            // Directories and IIO files reject writes with EACCES.
            default: return EACCES;
        }
        // Only accepted writes reach here, recorded as, for example, "gpio17/direction out".
        // Export and unexport returned earlier with their own form.
        Record("gpio" + std::to_string(node.number) + "/" + node.name + " " + std::string(value));
        return 0;
    }

    // A program that runs for days writes its outputs several times a second:
    // only the newest writes are kept.
    void Record(std::string write) {
        // With kept_writes 3 and five writes, the deque holds writes 2 to 4 and writes_dropped is
        // 2. Write number i thus sits at writes[i - writes_dropped].
        writes.push_back(std::move(write));
        if (writes.size() > kept_writes) {
            writes.pop_front();
            ++writes_dropped;
        }
    }

    // The kernel's poll handles of the open value files of gpio.
    std::vector<uint64_t> Pollers(int gpio) const {
        // Only files that have polled at least once (kh not 0) and are value files of this GPIO
        // are included.
        std::vector<uint64_t> handles;
        for (const auto& [fh, file] : files) {
            const auto node = nodes.find(file.node);
            if (file.kh != 0 && node != nodes.end() && node->second.kind == Kind::Value && node->second.number == gpio)
                handles.push_back(file.kh);
        }
        return handles;
    }

    // Wakes the pollers.
    void Notify(const std::vector<uint64_t>& handles) const {
        // An unsolicited notification: unique stays 0 and the error field carries the notify code,
        // as the FUSE protocol has it. A failed write is ignored.
        for (const uint64_t kh : handles) {
            fuse_out_header header{};
            fuse_notify_poll_wakeup_out wakeup{kh};
            header.len = sizeof header + sizeof wakeup;
            header.error = FUSE_NOTIFY_POLL;
            iovec parts[2] = {{&header, sizeof header}, {&wakeup, sizeof wakeup}};
            (void)!writev(fuse_fd, parts, 2);
        }
    }

    // A new level; the pollers to wake when it makes an edge.
    std::vector<uint64_t> SetLevel(int gpio, int level) {
        // The level is stored even when no edge is counted. For example, with edge "rising", 0 to
        // 1 counts an edge and 1 to 0 does not. Outputs, unexported lines and "none" count
        // nothing.
        GpioState& state = gpios[gpio];
        level = level != 0 ? 1 : 0;
        if (state.level == level) return {};
        state.level = level;
        const bool edge =
            state.edge == "both" || (state.edge == "rising" && level == 1) || (state.edge == "falling" && level == 0);
        if (!state.exported || state.direction != "in" || !edge) return {};
        // Each counted edge raises events; an open file has an edge pending while its seen
        // differs.
        ++state.events;
        return Pollers(gpio);
    }

    void Dispatch(const char* request, size_t length);
    std::string Command(std::string_view command);
    void Serve();
};

// Handles one request and leaves the reply in reply for Serve. Requests that take no answer leave
// it empty.
void Server::Dispatch(const char* request, size_t length) {
    if (length < sizeof(fuse_in_header)) return;
    const auto in = Load<fuse_in_header>(request);
    const char* arg = request + sizeof(fuse_in_header);
    // Uses the smaller of the bytes read and the header's own length.
    const size_t arg_size = std::min<size_t>(length, in.len) - sizeof(fuse_in_header);
    auto node = nodes.find(in.nodeid);
    // A hidden node counts as missing, so every node request on an unexported GPIO's files gets
    // ENOENT.
    if (node != nodes.end() && node->second.hidden) node = nodes.end();
    switch (in.opcode) {
        // The minor version is negotiated down to the lower of the kernel's and this header's.
        case FUSE_INIT: {
            const auto init = Load<fuse_init_in>(arg);
            fuse_init_out out{};
            out.major = FUSE_KERNEL_VERSION;
            out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
            out.max_readahead = init.max_readahead;
            out.max_background = 16;
            out.congestion_threshold = 12;
            out.max_write = kMaxWrite;
            out.time_gran = 1;
            Reply(in.unique, 0, &out, sizeof out);
            return;
        }
        // The kernel expects no reply to these.
        case FUSE_FORGET:
        case FUSE_BATCH_FORGET:
        case FUSE_INTERRUPT:
            return;  // no reply
        // sysfs files have no flush: declining it once spares the kernel a
        // round trip through us on every close, as on a board.
        case FUSE_FLUSH: Error(in.unique, ENOSYS); return;
        case FUSE_DESTROY:
        case FUSE_ACCESS:
        // These succeed with an empty body.
        case FUSE_FSYNC: Reply(in.unique, 0, nullptr, 0); return;
        case FUSE_STATFS: {
            fuse_statfs_out out{};
            out.st.bsize = 4096;
            out.st.namelen = 255;
            out.st.frsize = 4096;
            Reply(in.unique, 0, &out, sizeof out);
            return;
        }
        default: break;
    }
    // Every request below needs a live, shown node.
    if (node == nodes.end()) return Error(in.unique, ENOENT);
    switch (in.opcode) {
        case FUSE_LOOKUP: {
            // The name comes NUL-terminated; strnlen keeps it within the argument.
            const std::string name(arg, strnlen(arg, arg_size));
            const uint64_t child = Child(in.nodeid, name);
            if (child == 0) return Error(in.unique, ENOENT);
            fuse_entry_out out{};
            out.nodeid = child;
            out.generation = 1;
            // A GPIO's directory is looked up again on every walk, so an
            // unexported line loses its files at once.
            const bool gpio_dir_entry = nodes.at(child).kind == Kind::Dir && nodes.at(child).number >= 0;
            // Only GPIO directories carry a number of 0 or more. Zero validity makes the kernel
            // look them up again each time; every other entry is cached for kCacheSeconds.
            out.entry_valid = gpio_dir_entry ? 0 : kCacheSeconds;
            out.attr_valid = out.entry_valid;
            out.attr = Attr(child, nodes.at(child));
            return Reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_GETATTR:
        case FUSE_SETATTR: {  // sysfs ignores truncation
            fuse_attr_out out{};
            out.attr_valid = kCacheSeconds;
            out.attr = Attr(in.nodeid, node->second);
            return Reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_OPEN:
        case FUSE_OPENDIR: {
            // Opening a directory as a file, or the reverse, fails as open(2) would.
            if ((in.opcode == FUSE_OPENDIR) != (node->second.kind == Kind::Dir))
                return Error(in.unique, in.opcode == FUSE_OPEN ? EISDIR : ENOTDIR);
            const uint64_t fh = next_file++;
            OpenFile file{in.nodeid, 0, 0};
            // A new value file starts having seen every earlier edge, so only edges after the open
            // are pending for it.
            if (node->second.kind == Kind::Value) file.seen = gpios[node->second.number].events;
            files[fh] = file;
            fuse_open_out out{};
            out.fh = fh;
            out.open_flags = FOPEN_DIRECT_IO;  // every read and write reaches us
            return Reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_RELEASE:
        case FUSE_RELEASEDIR: {
            // An unknown fh is simply ignored.
            files.erase(Load<fuse_release_in>(arg).fh);
            return Reply(in.unique, 0, nullptr, 0);
        }
        case FUSE_READ: {
            const auto read = Load<fuse_read_in>(arg);
            int error = 0;
            // The offset applies to the fresh text. With "1\n" (2 bytes) and offset 2, from is 2
            // and count 0, giving end of file.
            const std::string content = Content(node->second, &error);
            if (error != 0) return Error(in.unique, error);
            auto file = files.find(read.fh);
            if (node->second.kind == Kind::Value && file != files.end())
                file->second.seen = gpios[node->second.number].events;
            const size_t from = std::min<size_t>(read.offset, content.size());
            const size_t count = std::min<size_t>(read.size, content.size() - from);
            return Reply(in.unique, 0, content.data() + from, count);
        }
        case FUSE_WRITE: {
            const auto write = Load<fuse_write_in>(arg);
            // The size is bounded by the payload bytes actually received.
            const size_t size = std::min<size_t>(write.size, arg_size - sizeof(fuse_write_in));
            // The whole payload goes to Store at once. On success, all of it is reported written.
            const int error = Store(node->second, std::string_view(arg + sizeof(fuse_write_in), size));
            if (error != 0) return Error(in.unique, error);
            fuse_write_out out{};
            out.size = static_cast<uint32_t>(size);
            return Reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_POLL: {
            const auto poll_in = Load<fuse_poll_in>(arg);
            fuse_poll_out out{};
            // Files always poll readable and writable. POLLPRI|POLLERR is added while an edge is
            // unread, which is how sysfs value files report edges to poll.
            out.revents = POLLIN | POLLRDNORM | POLLOUT | POLLWRNORM;
            auto file = files.find(poll_in.fh);
            if (file != files.end()) {
                // The newest handle replaces the older one; Notify wakes it on the next edge.
                file->second.kh = poll_in.kh;
                if (node->second.kind == Kind::Value && file->second.seen != gpios[node->second.number].events)
                    out.revents |= POLLPRI | POLLERR;
            }
            return Reply(in.unique, 0, &out, sizeof out);
        }
        case FUSE_READDIR: {
            const auto read = Load<fuse_read_in>(arg);
            // An entry's index is its offset. Each dirent's off is i + 1, so the next READDIR
            // resumes right after it. The root's ".." has parent 0.
            std::vector<std::pair<uint64_t, std::string>> entries = {{in.nodeid, "."}, {node->second.parent, ".."}};
            for (const auto& [id, child] : nodes)
                if (child.parent == in.nodeid && id != FUSE_ROOT_ID && !child.hidden)
                    entries.emplace_back(id, child.name);
            std::string out;
            for (size_t i = read.offset; i < entries.size(); ++i) {
                const auto& [id, name] = entries[i];
                const size_t size = FUSE_DIRENT_ALIGN(FUSE_NAME_OFFSET + name.size());
                // Stops at the first entry that would overflow the kernel's buffer; the kernel
                // asks again from the last off.
                if (out.size() + size > read.size) break;
                fuse_dirent dirent{id != 0 ? id : FUSE_ROOT_ID, i + 1, static_cast<uint32_t>(name.size()),
                                   nodes.count(id) != 0 && nodes.at(id).kind != Kind::Dir ? 8u : 4u};
                std::string entry(size, '\0');
                std::memcpy(entry.data(), &dirent, FUSE_NAME_OFFSET);
                std::memcpy(entry.data() + FUSE_NAME_OFFSET, name.data(), name.size());
                out += entry;
            }
            return Reply(in.unique, 0, out.data(), out.size());
        }
        case FUSE_CREATE:
        case FUSE_MKNOD:
        case FUSE_MKDIR:
        case FUSE_UNLINK:
        case FUSE_RMDIR:
        case FUSE_RENAME:
        case FUSE_RENAME2:
        case FUSE_SYMLINK:
        // The tree's shape is fixed, so these fail with EACCES.
        case FUSE_LINK: return Error(in.unique, EACCES);
        // Any other request gets ENOSYS.
        default: return Error(in.unique, ENOSYS);
    }
}

// One command of the test side: a letter, numbers, and for 'A' the text.
std::string Server::Command(std::string_view command) {
    // Fields that sscanf cannot fill stay 0.
    int number = 0, value = 0;
    const char* text = command.data() + 1;
    // "L 17 1" gives number 17 and value 1.
    const int consumed = std::sscanf(std::string(command).c_str() + 1, "%d %d", &number, &value);
    // An empty message is dispatched as '?'.
    switch (command.empty() ? '?' : command[0]) {
        case 'L': Notify(SetLevel(number, value)); return "";
        case 'B': analog_broken[number] = value != 0; return "";
        case 'A': {
            // For "A 3 1234\n", the search starts after "A " and finds the space at index 3, so
            // "1234\n" is stored verbatim.
            const char* space = static_cast<const char*>(std::memchr(text + 1, ' ', command.size() - 2));
            if (space == nullptr) return "";
            const size_t from = static_cast<size_t>(space + 1 - command.data());
            analog[number] = std::string(command.substr(from));
            return "";
        }
        case 'G': {
            // An unknown GPIO answers the default state without creating an entry. An example
            // answer is "1 in both 0 3".
            const GpioState state = gpios.count(number) != 0 ? gpios.at(number) : GpioState{};
            return std::to_string(state.exported) + " " + state.direction + " " + state.edge + " " +
                   std::to_string(state.level) + " " + std::to_string(state.events);
        }
        case 'W': {
            // The writes from number `from` on (counted from the first write
            // ever), as many whole lines as one answer holds, after a line
            // with the number of the first one sent: larger than `from` when
            // older ones are no longer kept.
            unsigned long long from = 0;
            (void)std::sscanf(std::string(command).c_str() + 1, "%llu", &from);
            // If older writes were dropped, sending starts at the oldest kept one. With dropped 5
            // and from 2, first is 5, read from index 0.
            const uint64_t first = std::max<uint64_t>(from, writes_dropped);
            std::string all = std::to_string(first) + "\n";
            // An answer may carry no lines when from is past the newest write.
            for (uint64_t i = first - writes_dropped; i < writes.size(); ++i) {
                if (all.size() + writes[i].size() + 1 > kCommandSize) break;
                all += writes[i];
                all += '\n';
            }
            return all;
        }
        // Answers "1" if any open value file of the GPIO, polled or not, has edges it has not
        // read.
        case 'P': {
            const auto state = gpios.find(number);
            if (state == gpios.end()) return "0";
            for (const auto& [fh, file] : files) {
                const auto node = nodes.find(file.node);
                if (node != nodes.end() && node->second.kind == Kind::Value && node->second.number == number &&
                    file.seen != state->second.events)
                    return "1";
            }
            return "0";
        }
        // An unknown letter answers "?".
        default: (void)consumed; return "?";
    }
}

// Loops until reading the FUSE device fails, the test side closes, or 'Q' arrives.
void Server::Serve() {
    std::vector<char> buffer(kBufferSize);
    std::vector<char> command(kCommandSize);
    pollfd fds[2] = {{fuse_fd, POLLIN, 0}, {command_fd, POLLIN, 0}};
    for (;;) {
        // Waits with no timeout.
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The kernel's requests first: a read that is already waiting sees
        // the level from before a change the test asks for meanwhile.
        if (fds[0].revents != 0) {
            // Each read returns exactly one request.
            const ssize_t n = read(fuse_fd, buffer.data(), buffer.size());
            if (n < 0 && errno != EINTR && errno != EAGAIN && errno != ENOENT) return;  // ENODEV: unmounted
            if (n > 0) {
                reply.clear();
                Dispatch(buffer.data(), static_cast<size_t>(n));
                // A reply to a request the kernel gave up on fails with ENOENT: nothing to do.
                if (!reply.empty()) (void)!write(fuse_fd, reply.data(), reply.size());
            }
            // Going back to poll means commands wait until no kernel request is ready.
            continue;
        }
        if (fds[1].revents != 0) {
            // SOCK_SEQPACKET keeps message boundaries, so one recv is one command.
            const ssize_t n = recv(command_fd, command.data(), command.size(), 0);
            if (n <= 0 || command[0] == 'Q') return;  // the test side is gone or done
            const std::string answer = Command(std::string_view(command.data(), static_cast<size_t>(n)));
            // An answer that cannot go is replaced by an empty one: the test
            // side waits for one.
            if (send(command_fd, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
                (void)!send(command_fd, "", 0, MSG_NOSIGNAL);
        }
    }
}

}  // namespace

// Order matters: create the mount point, mount with the open device's fd, then fork the server
// that will answer on it.
FakeSysfs::FakeSysfs(const std::filesystem::path& root, bool private_namespace, size_t kept_writes)
    : mount_point_(root / "sys") {
    if (private_namespace) MovedToPrivateMountNamespace();
    std::filesystem::create_directories(mount_point_);
    const int fuse_fd = open("/dev/fuse", O_RDWR | O_CLOEXEC);
    if (fuse_fd < 0) Throw("/dev/fuse", errno);
    // fd= hands the open device to the mount. rootmode=40000 is S_IFDIR in octal. allow_other lets
    // other users' processes use the tree.
    const std::string options = "fd=" + std::to_string(fuse_fd) + ",rootmode=40000,user_id=0,group_id=0,allow_other";
    // The first argument is only the source name shown in the mount table.
    if (mount("qx_fake_sysfs", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        const int error = errno;
        close(fuse_fd);
        Throw("mount " + mount_point_.string(), error);
    }
    int sockets[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0) {
        umount2(mount_point_.c_str(), MNT_DETACH);
        close(fuse_fd);
        throw std::runtime_error("socketpair");
    }
    const pid_t parent = getpid();
    // On fork failure the code below cleans up and throws.
    server_ = fork();
    if (server_ == 0) {
        // The server is killed with its parent. The getppid check covers a parent that died before
        // prctl took effect.
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(0);
        close(sockets[0]);
        Server server;
        server.fuse_fd = fuse_fd;
        server.command_fd = sockets[1];
        // Keeps at least one write, so a request for 0 keeps 1.
        server.kept_writes = std::max<size_t>(kept_writes, 1);
        server.Build();
        server.Serve();
        // _exit skips the copied parent's atexit handlers and static destructors.
        _exit(0);
    }
    // This runs in the parent, including when fork failed.
    close(sockets[1]);
    close(fuse_fd);  // the server holds the connection alone: its end aborts it
    command_fd_ = sockets[0];
    // On failure it unmounts and closes before throwing, leaving nothing held.
    if (server_ < 0) {
        umount2(mount_point_.c_str(), MNT_DETACH);
        close(command_fd_);
        throw std::runtime_error("fork");
    }
}

// Detaching the mount first stops new requests; 'Q' then ends Serve and waitpid reaps the server
// before the socket closes.
FakeSysfs::~FakeSysfs() {
    umount2(mount_point_.c_str(), MNT_DETACH);
    (void)!send(command_fd_, "Q", 1, MSG_NOSIGNAL);
    int status = 0;
    waitpid(server_, &status, 0);
    close(command_fd_);
}

// The mutex pairs each send with its own recv, so concurrent callers never take each other's
// answers. A failed send or receive gives an empty string.
std::string FakeSysfs::Ask(const std::string& command) const {
    std::lock_guard lock(mutex_);
    if (send(command_fd_, command.data(), command.size(), MSG_NOSIGNAL) < 0) return {};
    std::vector<char> answer(kCommandSize);
    const ssize_t n = recv(command_fd_, answer.data(), answer.size(), 0);
    return n > 0 ? std::string(answer.data(), static_cast<size_t>(n)) : std::string();
}

// The server wakes the line's pollers itself when the change is an edge.
void FakeSysfs::SetInput(int gpio, int level) { Ask("L " + std::to_string(gpio) + " " + std::to_string(level)); }

// Both edges are sent back to back, without waiting for the program to read the first.
void FakeSysfs::Pulse(int gpio) {
    SetInput(gpio, 1);
    SetInput(gpio, 0);
}

// Asks about pending edges every 100 µs. Returns true once none are pending, or false when the
// deadline passes first.
bool FakeSysfs::WaitEdgesRead(int gpio, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (EdgePending(gpio)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    return true;
}

// Unlike Pulse, this waits for the rising edge to be read before the falling one, and fails if
// either is not read in time.
bool FakeSysfs::PulseRead(int gpio, std::chrono::milliseconds timeout) {
    SetInput(gpio, 1);
    if (!WaitEdgesRead(gpio, timeout)) return false;
    SetInput(gpio, 0);
    return WaitEdgesRead(gpio, timeout);
}

// The text is stored exactly as given, so a reader sees no line feed unless text has one.
void FakeSysfs::SetAnalogText(int channel, const std::string& text) {
    Ask("A " + std::to_string(channel) + " " + text);
}

// While broken, reads of the channel fail with EIO.
void FakeSysfs::SetAnalogBroken(int channel, bool broken) {
    Ask("B " + std::to_string(channel) + " " + (broken ? "1" : "0"));
}

// A failed Ask leaves the fields default.
GpioState FakeSysfs::Gpio(int gpio) const {
    std::istringstream answer(Ask("G " + std::to_string(gpio)));
    GpioState state;
    answer >> state.exported >> state.direction >> state.edge >> state.level >> state.events;
    return state;
}

// Asks from write number 0; writes no longer kept are skipped.
std::vector<std::string> FakeSysfs::Writes() const {
    uint64_t next = 0;
    return WritesSince(next);
}

// next is advanced past the last write returned. missed counts writes dropped before they could be
// read: with next 2 and 5 dropped, first is 5 and missed grows by 3.
std::vector<std::string> FakeSysfs::WritesSince(uint64_t& next, uint64_t* missed) const {
    std::vector<std::string> writes;
    if (missed != nullptr) *missed = 0;
    // Answer after answer until one brings nothing new.
    for (;;) {
        std::istringstream answer(Ask("W " + std::to_string(next)));
        uint64_t first = 0;
        // An empty or malformed answer ends the loop.
        if (!(answer >> first) || answer.get() != '\n') break;  // no answer
        if (first > next && missed != nullptr) *missed += first - next;
        next = first;
        size_t got = 0;
        for (std::string line; std::getline(answer, line); ++got) writes.push_back(std::move(line));
        next += got;
        // An answer with no lines means nothing newer is kept.
        if (got == 0) break;
    }
    return writes;
}

// Any answer but "1", including an empty one, counts as no edge pending.
bool FakeSysfs::EdgePending(int gpio) const { return Ask("P " + std::to_string(gpio)) == "1"; }

}  // namespace fake_sysfs
