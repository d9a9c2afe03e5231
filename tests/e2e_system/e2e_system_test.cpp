// The whole gateway under qx_ctrl on the example plant (tools/plant), with
// its peers beside it: the simulated M-Bus, the fake sysfs with its pulse
// generator, qx_arcsrv and the recording upload script.
//
// A reading of the simulated heat meter is followed from the meter's answer
// to its raw slot, its tag, the day file, the archive server's database and
// the CSV export.  Then every program in turn is killed with SIGKILL and
// restarted by the supervisor, and the server still holds every archive slot
// of the day file once, without a gap.
//
// The CSV export covers a whole quarter hour from its first to its last
// archive slot, so the plant runs twice: from a few seconds before a quarter
// hour B, and again from a few seconds before B + 15 min.  The programs' wall
// clock is moved there by the preloaded qx_clock_shift; their own timing
// (sleeps, time-outs) runs at the real pace.
#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "plant_programs.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kPlantScript = fs::path(QX_TEST_SOURCE_DIR) / "../tools/plant/plant.sh";

// The programs qx_ctrl starts, in its table's order.
const std::vector<std::string> kGateway = {"qx_datasrv",    "qx_calc",    "qx_lnk_MBus",        "qx_iot2000_io",
                                           "qx_iot2000_in", "qx_arc_clt", "qx_lnk_BROL_ENERGIE"};

const std::map<std::string, std::string> kPrograms = qx_test::PlantPrograms();

// The plant's heat meter Nord: raw slots from 101 (energy in Wh first), its
// energy tag 1 (Wh), the export tag 8 (kWh) and tag 1's number on the server.
constexpr int32_t kEnergySlot = 101;
constexpr int32_t kEnergyTag = 1;
constexpr int32_t kExportTag = 8;
constexpr int kEnergyRemote = 1001;
constexpr int kInter = 5;

int64_t RealNow() { return static_cast<int64_t>(std::time(nullptr)); }

std::string Utc(int64_t epoch, const char* format) {
    const time_t t = static_cast<time_t>(epoch);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char text[64];
    std::strftime(text, sizeof text, format, &tm);
    return text;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator)) parts.push_back(part);
    return parts;
}

std::string Text(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs a command to its end; its standard output.
std::string RunToEnd(const fs::path& program, const std::vector<std::string>& args) {
    qx_test::Process process(program, args);
    const std::optional<int> status = process.WaitFor(60s);
    EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << program << " failed:\n"
                                                                           << process.Stdout() << process.Stderr();
    return process.Stdout();
}

// One archive row of the server: value (nullopt for a missing value) and
// how often the slot was sent.
struct ServerRow {
    std::optional<double> value;
    int sends = 0;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        // Programs the supervisor leaves behind become ours, so none outlives the test.
        ASSERT_EQ(0, prctl(PR_SET_CHILD_SUBREAPER, 1));
        // The fake sysfs mount is seen only by this test and its children.
        ASSERT_EQ(0, unshare(CLONE_NEWNS));
        ASSERT_EQ(0, mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr));

        root_ = sandbox_.root();
        fs::create_directories(root_ / "bin");
        fs::create_directories(root_ / "var");
        for (const auto& [name, path] : kPrograms) fs::create_symlink(path, root_ / "bin" / name);

        arcsrv_ = std::make_unique<qx_test::Process>(
            root_ / "bin/qx_arcsrv",
            std::vector<std::string>{"--db", db_.string(), "--user", "gateway:geheim", "--port", "0"});
        ASSERT_TRUE(arcsrv_->WaitForStdout("listening on", 20s)) << arcsrv_->Stderr();
        const std::string out = arcsrv_->Stdout();
        const std::string port = out.substr(out.rfind(':') + 1, out.find('\n', out.rfind(':')) - out.rfind(':') - 1);
        RunToEnd("/bin/bash", {kPlantScript.string(), "prepare", "--root", root_.string(), "--build",
                               (root_ / "bin").string(), "--port", port});
        ASSERT_NE(std::string::npos, Text(root_ / "home/kwz/qx_arc_clt.ini").find("127.0.0.1," + port + ","));

        sim_ = std::make_unique<qx_test::Process>(
            root_ / "bin/qx_mbus_sim", std::vector<std::string>{"--config", (root_ / "etc/mbus_bus.ini").string()});
        ASSERT_TRUE(sim_->WaitForStdout("PTY ", 20s)) << sim_->Stderr();
        sysfs_ = std::make_unique<qx_test::Process>(
            root_ / "bin/qx_fake_sysfs",
            std::vector<std::string>{"--root", root_.string(), "--pulse", "458,6", "--rate", "2", "--analog", "0=2150",
                                     "--analog", "1=1640"});
        ASSERT_TRUE(sysfs_->WaitForStdout("mounted at", 20s)) << sysfs_->Stderr();
    }

    void TearDown() override {
        StopCtrl();
        // The fake sysfs unmounts on SIGTERM, before the sandbox is removed.
        if (sysfs_) {
            sysfs_->Signal(SIGTERM);
            sysfs_->WaitFor(10s);
        }
        // Until the mount is gone the sandbox cannot be removed.
        qx_test::WaitUntil(
            [&] {
                umount2((root_ / "sys").c_str(), MNT_DETACH);
                std::error_code error;
                fs::remove_all(root_ / "sys", error);
                return !error;
            },
            10s);
    }

    // ---- the supervised system ------------------------------------------

    // Starts qx_ctrl with the wall clock of every program at fake_start.
    void StartCtrl(int64_t fake_start) {
        shift_ = fake_start - RealNow();
        std::vector<std::string> env = {"LD_PRELOAD=" + std::string(QX_PROGRAM_QX_CLOCK_SHIFT),
                                        "QX_CLOCK_SHIFT=" + std::to_string(shift_),
                                        "QX_UPLOAD_RECORD=" + (root_ / "var/upload.rec").string()};
        // Under AddressSanitizer its runtime is not first among the preloaded libraries.
        const char* asan = std::getenv("ASAN_OPTIONS");
        env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr && *asan != '\0' ? std::string(asan) + ":" : "") +
                      "verify_asan_link_order=0");
        ctrl_ = std::make_unique<qx_test::Process>(root_ / "bin/qx_ctrl", std::vector<std::string>{}, env);
        ASSERT_TRUE(ctrl_->WaitForStdout("SHM_DATA: Server bereit", 30s)) << ctrl_->Stdout() << ctrl_->Stderr();
        ASSERT_TRUE(qx_test::WaitUntil([&] { return Children().size() == kGateway.size(); }, 30s)) << Log();
    }

    // Ends the supervisor through SIGUSR1; it kills its programs, which
    // become ours to reap.
    void StopCtrl() {
        if (!ctrl_) return;
        if (ctrl_->Running()) {
            ctrl_->Signal(SIGUSR1);
            EXPECT_TRUE(ctrl_->WaitFor(15s).has_value());
        }
        // The programs write to the supervisor's standard error: no sanitizer report.
        const std::string errors = ctrl_->Stderr();
        EXPECT_EQ(std::string::npos, errors.find("AddressSanitizer")) << errors;
        EXPECT_EQ(std::string::npos, errors.find("runtime error:")) << errors;
        ctrl_.reset();
        EXPECT_TRUE(qx_test::WaitUntil([&] { return ReapGateway() == 0; }, 15s));
    }

    int64_t FakeNow() const { return RealNow() + shift_; }

    // The program file a process runs; a file replaced since (a rebuild
    // while the test runs) still names the program.
    fs::path ExeOf(pid_t pid) const {
        std::error_code error;
        std::string exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
        constexpr std::string_view kDeleted = " (deleted)";
        if (exe.ends_with(kDeleted)) exe.resize(exe.size() - kDeleted.size());
        return exe;
    }
    static pid_t ParentOf(pid_t pid) {
        const std::string status = Text("/proc/" + std::to_string(pid) + "/status");
        const size_t at = status.find("PPid:");
        return at == std::string::npos ? -1 : static_cast<pid_t>(std::atoi(status.c_str() + at + 5));
    }
    static std::string NameOf(const fs::path& exe) {
        for (const auto& [name, path] : kPrograms)
            if (fs::path(path) == exe) return name;
        return {};
    }

    // The running programs of the supervisor by name.
    std::map<std::string, pid_t> Children() {
        std::map<std::string, pid_t> children;
        if (!ctrl_) return children;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stoi(name));
            if (ParentOf(pid) != ctrl_->pid()) continue;
            const std::string program = NameOf(ExeOf(pid));
            if (!program.empty()) children[program] = pid;
        }
        return children;
    }

    // Reaps the gateway programs handed to us; the number still there.
    int ReapGateway() {
        int left = 0;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::stoi(name));
            if (ParentOf(pid) != getpid()) continue;
            if (pid == arcsrv_->pid() || pid == sim_->pid() || pid == sysfs_->pid()) continue;
            if (ctrl_ && pid == ctrl_->pid()) continue;
            if (waitpid(pid, nullptr, WNOHANG) != pid) ++left;
        }
        return left;
    }

    std::string Log() const { return Text(root_ / "tmp/qx_ctrl0.log"); }

    // ---- what the meter answered -----------------------------------------

    // Energy readings (Wh) of the heat meter's answers so far.
    std::set<double> HeatReadings() const {
        std::set<double> readings;
        for (const std::string& line : Lines(sim_->Stdout())) {
            const std::vector<std::string> parts = Split(line, ' ');
            if (parts.size() >= 4 && parts[0] == "RSP" && parts[1] == "heat") readings.insert(std::stod(parts[3]));
        }
        return readings;
    }
    bool IsReading(double wh) const { return HeatReadings().count(wh) != 0; }

    // ---- the data server's view ------------------------------------------

    void Attach() {
        if (tags_ != nullptr) return;
        ASSERT_EQ(1, QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_));
    }

    // Archived values of one tag from..to (epoch seconds, UTC), by slot,
    // as qx_inspect reads them from the day file; slots without a value are
    // left out.
    std::map<int64_t, double> DayFile(int32_t tag, int64_t from, int64_t to) const {
        const std::string out =
            RunToEnd(root_ / "bin/qx_inspect", {"archive", "--from", Utc(from, "%Y-%m-%d %H:%M:%S"), "--to",
                                                Utc(to, "%Y-%m-%d %H:%M:%S"), std::to_string(tag)});
        std::map<int64_t, double> values;
        for (const std::string& line : Lines(out)) {
            const std::vector<std::string> cells = Split(line, ',');
            std::tm tm{};
            if (cells.size() < 2 || cells[1].empty()) continue;
            if (strptime(cells[0].c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) continue;
            values[static_cast<int64_t>(timegm(&tm))] = std::stod(cells[1]);
        }
        return values;
    }
    std::optional<double> Archived(int32_t tag, int64_t slot) const {
        const auto values = DayFile(tag, slot, slot);
        const auto at = values.find(slot);
        if (at == values.end()) return std::nullopt;
        return at->second;
    }

    // ---- the archive server's database -----------------------------------

    std::map<int64_t, ServerRow> Server(int remote) const {
        std::map<int64_t, ServerRow> rows;
        const std::string out =
            RunToEnd(root_ / "bin/qx_arcsrv", {"--db", db_.string(), "--query", std::to_string(remote)});
        for (const std::string& line : Lines(out)) {
            const std::vector<std::string> cells = Split(line, ',');
            if (cells.size() < 4 || cells[0] == "slot_utc") continue;
            std::tm tm{};
            if (strptime(cells[0].c_str(), "%Y-%m-%d %H:%M:%S", &tm) == nullptr) continue;
            const int64_t slot = static_cast<int64_t>(timegm(&tm));
            ServerRow row;
            if (cells[1] != "#QNAN" && !cells[1].empty()) row.value = std::stod(cells[1]);
            row.sends = std::atoi(cells[3].c_str());
            EXPECT_EQ(0u, rows.count(slot)) << "slot " << cells[0] << " twice";
            rows[slot] = row;
        }
        return rows;
    }

    // ---- the export ------------------------------------------------------

    // CSV files of the heat export tag (ZPN 4711, MID 11111111), by name.
    std::set<std::string> HeatCsvFiles() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(root_ / "export")) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("E_4711_11111111_", 0) == 0 && name.size() > 4 && name.substr(name.size() - 4) == ".csv")
                names.insert(name);
        }
        return names;
    }

    qx_test::Sandbox sandbox_;
    fs::path root_;
    fs::path db_ = sandbox_.root() / "var/arcsrv.db";
    std::unique_ptr<qx_test::Process> arcsrv_, sim_, sysfs_, ctrl_;
    int64_t shift_ = 0;
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
};

TEST_F(EndToEnd, MeterReadingTravelsToServerAndCsvAndSurvivesKills) {
    // A quarter hour at noon of today (UTC): far from midnight and from a
    // change of daylight-saving time.
    const int64_t quarter = RealNow() / 86400 * 86400 + 12 * 3600;

    // ---- first run: from 20 s before the quarter hour ----------------------
    ASSERT_NO_FATAL_FAILURE(StartCtrl(quarter - 20));
    ASSERT_NO_FATAL_FAILURE(Attach());
    EXPECT_EQ(kInter, sys_->inter);

    // Raw slot: a value the meter answered, with its unit, valid and fresh
    // (the link writes the value before its stamps).
    const Rohwerte& raw = roh_[kEnergySlot];
    ASSERT_TRUE(qx_test::WaitUntil([&] { return IsReading(raw.Ist) && raw.Status == 0 && raw.Info[0] != '\xFF'; }, 30s))
        << raw.Ist << " " << raw.Status << "\n"
        << sim_->Stdout();
    const std::string unit(raw.Info, strnlen(raw.Info, sizeof raw.Info));
    EXPECT_EQ("Wh", unit.substr(std::min(unit.size(), unit.find_first_not_of(' '))));
    EXPECT_NEAR(static_cast<double>(FakeNow()), static_cast<double>(raw.WriteTime), 10.0);
    // Tag: the core copies it, and the export tag holds it in kWh.
    ASSERT_TRUE(qx_test::WaitUntil(
        [&] { return IsReading(tags_[kEnergyTag].Ist) && IsReading(tags_[kExportTag].Ist * 1000.0); }, 10s))
        << tags_[kEnergyTag].Ist << " " << tags_[kExportTag].Ist;

    // Day file and server: the slot of the quarter hour holds a reading the
    // meter answered, and the server holds the same value for it.
    std::optional<double> at_quarter;
    ASSERT_TRUE(qx_test::WaitUntil([&] { return (at_quarter = Archived(kEnergyTag, quarter)).has_value(); }, 40s))
        << "no archive row at " << Utc(quarter, "%H:%M:%S") << "\n"
        << Log();
    EXPECT_TRUE(IsReading(*at_quarter)) << *at_quarter;
    ASSERT_EQ(std::optional<double>(*at_quarter / 1000.0), Archived(kExportTag, quarter));
    ASSERT_TRUE(qx_test::WaitUntil([&] { return Server(kEnergyRemote)[quarter].value.has_value(); }, 30s))
        << Text(root_ / "home/kwz/qx_arc_clt.ini") << Log();
    EXPECT_EQ(*at_quarter, *Server(kEnergyRemote)[quarter].value);
    StopCtrl();

    // ---- second run: the plant was off for a quarter hour -------------------
    // The newest archive time moves on full minutes, and the export link
    // only notes the period of the first one it sees: start early enough to
    // see the minute before the quarter hour.
    const int64_t next = quarter + 900;
    const std::set<std::string> csv_before = HeatCsvFiles();
    ASSERT_NO_FATAL_FAILURE(StartCtrl(next - 70));

    // At the next quarter hour the export writes the reading at its end and
    // the consumption since its start, both from the day file.
    std::optional<double> at_next;
    ASSERT_TRUE(qx_test::WaitUntil([&] { return (at_next = Archived(kEnergyTag, next)).has_value(); }, 100s)) << Log();
    EXPECT_TRUE(IsReading(*at_next)) << *at_next;
    std::set<std::string> fresh;
    ASSERT_TRUE(qx_test::WaitUntil(
        [&] {
            fresh.clear();
            for (const std::string& name : HeatCsvFiles())
                if (csv_before.count(name) == 0) fresh.insert(name);
            return !fresh.empty();
        },
        20s))
        << Log();
    ASSERT_EQ(1u, fresh.size());
    const fs::path csv = root_ / "export" / *fresh.begin();
    const std::vector<std::string> lines = Lines(Text(csv));
    ASSERT_EQ(5u, lines.size()) << Text(csv);
    EXPECT_EQ("MID: 11111111", lines[0]);
    EXPECT_EQ("Stadtwerke Beispiel", lines[1]);
    EXPECT_EQ("Timestamp;Meter status byte;OBIS 1.8;OBIS 1.29", lines[3]);
    char expected[128];
    std::snprintf(expected, sizeof expected, "%s;0;%.8g;%.8g", Utc(next, "%Y.%m.%d %H:%M").c_str(), *at_next / 1000.0,
                  (*at_next - *at_quarter) / 1000.0);
    EXPECT_EQ(expected, lines[4]);
    EXPECT_GT(*at_next, *at_quarter);
    // The upload script was offered the file.
    ASSERT_TRUE(
        qx_test::WaitUntil([&] { return Text(root_ / "var/upload.rec").find(csv.string()) != std::string::npos; }, 10s))
        << Text(root_ / "var/upload.rec");

    // ---- kills: each program once, restarted by the supervisor --------------
    const int64_t kills_from = FakeNow() - FakeNow() % kInter;
    for (const char* name : {"qx_calc", "qx_lnk_MBus", "qx_arc_clt", "qx_iot2000_io", "qx_iot2000_in",
                             "qx_lnk_BROL_ENERGIE", "qx_datasrv"}) {
        SCOPED_TRACE(name);
        const pid_t victim = Children().at(name);
        ASSERT_EQ(0, kill(victim, SIGKILL));
        const std::string signaled = "Program signaled: pid=" + std::to_string(victim) + ", Signal=9";
        ASSERT_TRUE(qx_test::WaitUntil(
            [&] {
                const auto now = Children();
                return Log().find(signaled) != std::string::npos && now.count(name) != 0 && now.at(name) != victim;
            },
            20s))
            << Log();
    }
    const int64_t last_kill = FakeNow();
    // Only the kills ended a program by a signal.
    const std::string log = Log();
    size_t signaled = 0;
    for (size_t at = log.find("Program signaled:"); at != std::string::npos; at = log.find("Program signaled:", at + 1))
        ++signaled;
    EXPECT_EQ(7u, signaled) << log;
    EXPECT_TRUE(qx_test::WaitUntil([&] { return Children().size() == kGateway.size(); }, 20s)) << Log();

    // The system goes on: the first archive minute after the kills reaches
    // the server.
    const int64_t newest = last_kill - last_kill % 60 + 60;
    ASSERT_TRUE(qx_test::WaitUntil([&] { return Server(kEnergyRemote)[newest].value.has_value(); }, 100s)) << Log();
    EXPECT_TRUE(qx_test::WaitUntil([&] { return Children().size() == kGateway.size(); }, 20s)) << Log();
    // No program ended on its own: not even a clean end, as a client would
    // make if it saw Stop set while the restarted data server built the
    // database.
    EXPECT_EQ(std::string::npos, Log().find("Program exited:")) << Log();

    // ---- every slot once, no gap, the day file's values ---------------------
    const std::map<int64_t, ServerRow> server = Server(kEnergyRemote);
    const std::map<int64_t, double> day = DayFile(kEnergyTag, quarter - 60, newest);
    int64_t expected_slot = kills_from - 30;
    for (auto at = server.lower_bound(expected_slot); at != server.end() && at->first <= newest; ++at) {
        EXPECT_EQ(expected_slot, at->first) << "gap before " << Utc(at->first, "%H:%M:%S");
        expected_slot = at->first + kInter;
    }
    EXPECT_EQ(newest + kInter, expected_slot);
    ASSERT_FALSE(day.empty());
    for (const auto& [slot, value] : day) {
        const auto at = server.find(slot);
        ASSERT_NE(server.end(), at) << "slot " << Utc(slot, "%H:%M:%S") << " of the day file is not on the server";
        EXPECT_EQ(std::optional<double>(value), at->second.value) << Utc(slot, "%H:%M:%S");
    }
}

}  // namespace
