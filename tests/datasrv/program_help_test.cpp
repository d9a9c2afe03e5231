// --help and --version: every program answers them with exit status 0 and
// does nothing else (no file below QX_ROOT, no queue, no segment), whatever
// other arguments stand beside them.
#include <gtest/gtest.h>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/shm.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs each program with --help or --version inside a private IPC namespace and checks three
// things: exit status 0, the expected text on standard output, and no side effects. A side effect
// here is any change to the sandbox tree against a snapshot taken before the first run, or any of
// the listed message queues or shared-memory segments existing afterwards. RunProgram turns the
// child's wait status into one number, and ExpectNoSideEffects runs once after all the runs of a
// test.
struct Program {
    const char* name;
    const char* path;
};

constexpr Program kPrograms[] = {
    {"qx_datasrv", QX_PROGRAM_QX_DATASRV},
    {"qx_calc", QX_PROGRAM_QX_CALC},
    {"qx_inspect", QX_PROGRAM_QX_INSPECT},
};

// Lists every path below root recursively, so comparing two such sets shows any file or directory
// added in between.
std::set<std::string> Tree(const fs::path& root) {
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(root)) entries.insert(entry.path().string());
    return entries;
}

// With flags 0, msgget and shmget only look up an existing key, so a negative result means nothing
// was created under it.
bool QueueExists(int32_t key) { return msgget(static_cast<key_t>(key), 0) >= 0; }
bool SegmentExists(int32_t key) { return shmget(static_cast<key_t>(key), 0, 0) >= 0; }

struct Answer {
    int status = -1;
    std::string out;
};

Answer RunProgram(const char* path, const std::vector<std::string>& args) {
    qx_test::Process child(path, args);
    const auto status = child.WaitFor(10s);
    // A child that does not end within 10 s leaves the default status -1 and empty output.
    if (!status) return {};
    // A child ended by a signal reports 128 plus the signal number, for example 137 for SIGKILL,
    // so it can never pass as 0.
    return {WIFEXITED(*status) ? WEXITSTATUS(*status) : 128 + WTERMSIG(*status), child.Stdout()};
}

class ProgramHelp : public ::testing::Test {
protected:
    void SetUp() override { qx_test::EnterPrivateIpcNamespace(); }

    void ExpectNoSideEffects() {
        EXPECT_EQ(Tree(sandbox_.root()), before_) << "files appeared below QX_ROOT";
        for (const int32_t key : {QX_KEY_LOG_QUEUE, QX_KEY_CMD_QUEUE, QX_KEY_ARCHIVE_QUEUE})
            EXPECT_FALSE(QueueExists(key)) << std::hex << "queue " << key;
        for (const int32_t key : {QX_KEY_SEGMENT1, QX_KEY_SEGMENT2})
            EXPECT_FALSE(SegmentExists(key)) << std::hex << "segment " << key;
    }

    qx_test::Sandbox sandbox_;
    // Members initialise in declaration order, so this snapshot is taken after sandbox_ exists and
    // before any program runs.
    std::set<std::string> before_ = Tree(sandbox_.root());
};

TEST_F(ProgramHelp, HelpDescribesTheProgramAndStartsNothing) {
    // The help option wins wherever it stands, also beside the system's own arguments.
    const std::vector<std::vector<std::string>> argument_lists = {{"--help"}, {"/SAVECONFIG=1", "--help"}};
    for (const Program& program : kPrograms) {
        for (const auto& args : argument_lists) {
            SCOPED_TRACE(std::string(program.name) + " " + args.front());
            const Answer answer = RunProgram(program.path, args);
            EXPECT_EQ(answer.status, 0);
            // rfind at position 0 matches only at the start, so the output must begin with "usage:
            // " and the program name.
            EXPECT_EQ(answer.out.rfind(std::string("usage: ") + program.name, 0), 0u) << answer.out;
            EXPECT_NE(answer.out.find("QX_ROOT"), std::string::npos) << answer.out;
        }
    }
    ExpectNoSideEffects();
}

TEST_F(ProgramHelp, VersionNamesProgramAndVersion) {
    for (const Program& program : kPrograms) {
        SCOPED_TRACE(program.name);
        const Answer answer = RunProgram(program.path, {"--version"});
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.out, std::string(program.name) + " " + QX_VERSION + "\n");
    }
    ExpectNoSideEffects();
}

TEST_F(ProgramHelp, ProgramWithoutHelpTextGetsTheGenericLine) {
    const Answer help = RunProgram(QX_PROGRAM_ATTACH_RESPONDER_PROBE, {"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out,
              std::string("attach_responder_probe: a program of the qx measurement gateway runtime (version ") +
                  QX_VERSION + ").\n");
    ExpectNoSideEffects();
    // Without the option the same program attaches (and here finds no data server).
    const Answer run = RunProgram(QX_PROGRAM_ATTACH_RESPONDER_PROBE, {});
    EXPECT_NE(run.out.find("probe: QXInit"), std::string::npos) << run.out;
}

}  // namespace
