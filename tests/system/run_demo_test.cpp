// ./run.sh, the command that starts the whole gateway on the example plant
// under qx_ctrl: it runs, shows values, archive rows and what the archive
// server stored, and leaves neither a process nor its sandbox behind, whether
// it ends by itself, by Ctrl-C or by qx_inspect stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "plant_programs.hpp"
#include "process.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kRunScript = fs::path(QX_TEST_SOURCE_DIR).parent_path() / "run.sh";
// The programs of this build, so the script does not build its own: a folder
// of links to the programs the build hands the test.
fs::path ProgramFolder() {
    std::string pattern = (fs::temp_directory_path() / "qx_run_bin.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no folder for the program links");
    const fs::path made(pattern);
    for (const auto& [name, path] : qx_test::PlantPrograms()) fs::create_symlink(path, made / name);
    return made;
}

const std::string kProgramFolder = ProgramFolder();
const std::string kBinDir = "QX_BIN_DIR=" + kProgramFolder;

// Gone with the test process (defined after the folder's name, so it is
// destroyed before it).
struct ProgramFolderRemover {
    ~ProgramFolderRemover() {
        std::error_code ignored;
        fs::remove_all(kProgramFolder, ignored);
    }
};
const ProgramFolderRemover kRemoveProgramFolder;

std::string Sandbox(const std::string& out) {
    std::smatch match;
    return std::regex_search(out, match, std::regex("== sandbox (\\S+)")) ? match[1].str() : std::string();
}

// The supervisor and the peers beside it, as run.sh names them.
std::vector<pid_t> ProgramPids(const std::string& out) {
    std::vector<pid_t> pids;
    const std::regex line("(qx_ctrl|qx_mbus_sim|qx_fake_sysfs|qx_arcsrv) pid (\\d+)");
    for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it)
        pids.push_back(static_cast<pid_t>(std::stol((*it)[2].str())));
    return pids;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

// Processes that run with the sandbox as their QX_ROOT: the programs qx_ctrl started.
size_t SandboxProcesses(const std::string& sandbox) {
    size_t found = 0;
    const std::string wanted = "QX_ROOT=" + sandbox;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        if (entry.path().filename().string().find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environ(entry.path() / "environ", std::ios::binary);
        for (std::string variable; std::getline(environ, variable, '\0');)
            if (variable == wanted) ++found;
    }
    return found;
}

void ExpectNothingLeft(const std::string& out) {
    const std::string sandbox = Sandbox(out);
    ASSERT_FALSE(sandbox.empty()) << out;
    EXPECT_FALSE(fs::exists(sandbox)) << "sandbox " << sandbox << " left behind";
    const std::vector<pid_t> pids = ProgramPids(out);
    EXPECT_EQ(pids.size(), 4u) << out;
    for (const pid_t pid : pids)
        EXPECT_TRUE(qx_test::WaitUntil([&] { return Gone(pid); }, 5s)) << "pid " << pid << " still runs";
    EXPECT_TRUE(qx_test::WaitUntil([&] { return SandboxProcesses(sandbox) == 0; }, 5s))
        << "programs of qx_ctrl still run";
}

TEST(RunDemoTest, RunsForAGivenTimeShowsValuesArchiveRowsAndServerRows) {
    // The archive client forwards the archive each full minute.
    qx_test::Process run(kRunScript, {"--seconds", "80", "--every", "10"}, {kBinDir});
    const auto status = run.WaitFor(200s);
    ASSERT_TRUE(status.has_value()) << "run.sh did not end:\n" << run.Stdout();
    const std::string out = run.Stdout();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\nstdout:\n"
                                                                 << out << "\nstderr:\n"
                                                                 << run.Stderr();
    EXPECT_NE(out.find("values changed, archive rows arrived and the server stored them"), std::string::npos) << out;
    // The plant display: the heat meter's energy with its unit and status
    // flags, an archive row at the tags' precision, and the server's rows.
    EXPECT_TRUE(std::regex_search(out, std::regex("\n +1  WMZ Energie +\\d+ Wh +\\d+  ok \\(00000000\\)\n"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d[05] +\\d+ +-?\\d+\\.\\d ")))
        << "no archive row of the energy and the supply temperature:\n"
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("\n   \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d[05],\\d+,")))
        << "no row of the archive server:\n"
        << out;
    // How to reach the system stays on every refresh.
    const auto count = [&](const std::string& text) {
        size_t n = 0;
        for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
        return n;
    };
    EXPECT_GE(count("== qx gateway"), 2u);
    EXPECT_EQ(count("== from another shell: nsenter "), count("== qx gateway")) << out;
    EXPECT_EQ(count("== server database: "), count("== qx gateway")) << out;
    ExpectNothingLeft(out);
}

TEST(RunDemoTest, InterruptStopsEveryProgramAndRemovesTheSandbox) {
    qx_test::Process run(kRunScript, {"--every", "1"}, {kBinDir});
    ASSERT_TRUE(run.WaitForStdout("WMZ Energie", 60s)) << run.Stdout() << run.Stderr();
    run.Signal(SIGINT);
    const auto status = run.WaitFor(20s);
    ASSERT_TRUE(status.has_value()) << "run.sh did not end on SIGINT";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 130) << "status " << *status;
    EXPECT_NE(run.Stdout().find("run.sh: stopped"), std::string::npos);
    ExpectNothingLeft(run.Stdout());
}

// qx_inspect stop from another shell, as the screen tells, is a clean end.
TEST(RunDemoTest, StopFromAnotherShellIsACleanEnd) {
    qx_test::Process run(kRunScript, {"--every", "1"}, {kBinDir});
    ASSERT_TRUE(run.WaitForStdout("WMZ Energie", 60s)) << run.Stdout() << run.Stderr();
    std::smatch match;
    const std::string out = run.Stdout();
    ASSERT_TRUE(std::regex_search(out, match, std::regex("== from another shell: (nsenter .*) tags\\|raw"))) << out;
    std::istringstream words(match[1].str());
    std::vector<std::string> args;
    for (std::string word; words >> word;) args.push_back(word);
    args.push_back("stop");
    qx_test::Process stop("/usr/bin/nsenter", std::vector<std::string>(args.begin() + 1, args.end()));
    const auto stopped = stop.WaitFor(20s);
    ASSERT_TRUE(stopped.has_value());
    ASSERT_TRUE(WIFEXITED(*stopped) && WEXITSTATUS(*stopped) == 0) << stop.Stderr();

    const auto status = run.WaitFor(30s);
    ASSERT_TRUE(status.has_value()) << "run.sh did not end after qx_inspect stop:\n" << run.Stdout();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "status " << *status << "\nstdout:\n"
                                                                 << run.Stdout() << "\nstderr:\n"
                                                                 << run.Stderr();
    EXPECT_NE(run.Stdout().find("run.sh: the system was stopped on request"), std::string::npos) << run.Stdout();
    EXPECT_EQ(run.Stderr().find("ended unexpectedly"), std::string::npos) << run.Stderr();
    ExpectNothingLeft(run.Stdout());
}

// Arguments are answered before anything is built, started or made.
TEST(RunDemoTest, HelpAndRefusedArgumentsLeaveNothingBehind) {
    const fs::path base = fs::temp_directory_path() / ("qx-run-args-" + std::to_string(getpid()));
    const fs::path long_root = base / std::string(60, 'r');
    const fs::path file_root = base / "a-file";
    fs::create_directories(base);
    { std::ofstream(file_root) << "x"; }
    const struct {
        std::vector<std::string> args;
        int status;
        const char* said;  // start of stdout, or a piece of stderr
    } cases[] = {
        {{"--help"}, 0, "usage: ./run.sh [--root DIR]"},
        {{"--root", long_root.string()}, 2, "longer than 63 characters"},
        {{"--root", file_root.string()}, 2, "is not a directory"},
        {{"--every", "0"}, 2, "take whole seconds"},
        {{"--bogus"}, 2, "unknown argument --bogus"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        qx_test::Process run(kRunScript, c.args, {kBinDir});
        const auto status = run.WaitFor(20s);
        ASSERT_TRUE(status.has_value());
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == c.status) << "status " << *status;
        if (c.status == 0) {
            EXPECT_EQ(run.Stdout().rfind(c.said, 0), 0u) << run.Stdout();
            EXPECT_EQ(run.Stdout().find("=="), std::string::npos) << "more than the usage:\n" << run.Stdout();
        } else {
            EXPECT_NE(run.Stderr().find(c.said), std::string::npos) << run.Stderr();
            EXPECT_EQ(run.Stdout(), "");
        }
    }
    EXPECT_FALSE(fs::exists(long_root)) << "a refused --root was made";
    fs::remove_all(base);
}

}  // namespace
