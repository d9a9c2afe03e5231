/*
 * Gives each test a private IPC namespace and a temporary root directory that QX_ROOT points to
 * while the Sandbox lives. The helpers read, write and locate files relative to that root and the
 * test data directory. EnterPrivateIpcNamespace first tries a plain unshare, and falls back to a
 * new user namespace when that is refused.
 */
#include "sandbox.hpp"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qx_test {

namespace {

bool WriteProcFile(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// Without root: a new user namespace in which this process is root, owning
// the new IPC namespace (as `unshare --user --map-root-user --ipc` does).
// Programs the test starts inherit both and keep root within them.
std::string EnterAsUser() {
    // The ids are read before unshare. Inside the new user namespace, until its maps are written,
    // the process no longer sees its outer ids.
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWIPC) != 0)
        return std::string("unshare(CLONE_NEWUSER | CLONE_NEWIPC): ") + std::strerror(errno);
    // An unprivileged process must deny setgroups before it may write gid_map. Each map "0 id 1"
    // maps root inside to the one outer id.
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n") ||
        !WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"))
        return "cannot write the user namespace's id maps";
    return {};
}

}  // namespace

void EnterPrivateIpcNamespace() {
    // The namespace is entered once per process, and later calls return at once. FAIL() ends this
    // function without marking it entered.
    static bool entered = false;
    if (entered) return;
    if (unshare(CLONE_NEWIPC) != 0) {
        const int direct = errno;
        if (const std::string error = EnterAsUser(); !error.empty()) {
            FAIL() << "unshare(CLONE_NEWIPC) failed: " << std::strerror(direct) << "; " << error
                   << " (the IPC tests need root or user namespaces)";
        }
    }
    entered = true;
}

Sandbox::Sandbox() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qx-sandbox-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
    std::filesystem::create_directories(root_ / "home/kwz/log");
    std::filesystem::create_directories(root_ / "tmp");
    // Any previous QX_ROOT is saved so the destructor can restore it, or unset it when there was
    // none.
    if (const char* old = std::getenv("QX_ROOT")) {
        had_previous_root_ = true;
        previous_root_ = old;
    }
    setenv("QX_ROOT", root_.c_str(), 1);
}

Sandbox::~Sandbox() {
    if (had_previous_root_) setenv("QX_ROOT", previous_root_.c_str(), 1);
    else unsetenv("QX_ROOT");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

// Leading slashes are stripped because joining an absolute path would replace root_.
// "/home/kwz/log" thus becomes root_/home/kwz/log.
std::filesystem::path Sandbox::path(std::string_view fixed) const {
    while (!fixed.empty() && fixed.front() == '/') fixed.remove_prefix(1);
    return root_ / fixed;
}

std::string ReadFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Missing parent directories are created, and any existing file is truncated.
void WriteFile(const std::filesystem::path& file, std::string_view content) {
    if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot write " + file.string());
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::filesystem::path DataFile(std::string_view relative) {
    return std::filesystem::path(QX_TEST_SOURCE_DIR) / "data" / relative;
}

}  // namespace qx_test
