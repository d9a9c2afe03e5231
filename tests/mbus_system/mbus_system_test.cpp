// qx_lnk_MBus in a sandbox with the real data server, polling meters on the
// simulated bus (echo on, primary and secondary addressing).  The simulator
// announces the values of each answer it builds; the raw slots must hold
// them, times the factor, with their unit texts and time stamps.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "attach_state.hpp"
#include "process.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using qx_test::Process;
using qx_test::WaitUntil;

// Four meters: heat by primary address, water by secondary address, one that
// can fall silent, one reporting an error status.
std::string SimConfig(bool flaky_silent) {
    return std::string("[bus]\nbaud = 0\necho = 1\n") + "[meter]\nname = heat\naddress = 5\nid = 11111111\n" +
           "[meter]\nname = water\naddress = none\nid = 12345678\n" +
           "[meter]\nname = flaky\naddress = 7\nid = 22222222\n" + (flaky_silent ? "mode = silent\n" : "") +
           "[meter]\nname = err\naddress = 9\nid = 33333333\nstatus = 0x04\n";
}

std::string LinkIni(const std::string& device, double heat_factor) {
    std::ostringstream ini;
    ini << "[Common]\nCOM=" << device << "\nECHO=1\nBAUD=2400\nDebug=1\nCycle=1\nTimeOut=4\n"
        << "[MBUS=heat]\nTYP=heat\nRoh=10\nPAdr=5\nValIdx=0\nFaktor=" << heat_factor << "\n"
        << "[MBUS=water]\nTYP=water\nRoh=20\nPAdr=253\nSecAdr=12345678\nValIdx=-3\nFaktor=1\n"
        << "[MBUS=flaky]\nTYP=flaky\nRoh=30\nPAdr=7\nValIdx=4\nFaktor=1\n"
        << "[mbus=err]\nTYP=err\nRoh=40\nPAdr=9\nValIdx=-2\nFaktor=1\n";
    return ini.str();
}

// Every answer the simulator built for the meter: its values in base units.
std::vector<std::vector<double>> Announced(const std::string& out, const std::string& meter) {
    std::vector<std::vector<double>> answers;
    std::istringstream lines(out);
    std::string line;
    const std::string head = "RSP " + meter + " ";
    while (std::getline(lines, line)) {
        if (line.rfind(head, 0) != 0) continue;
        std::istringstream fields(line.substr(head.size()));
        int n = 0;
        fields >> n;
        std::vector<double> values;
        for (double v; fields >> v;) values.push_back(v);
        answers.push_back(values);
    }
    return answers;
}

bool Near(double a, double b) { return std::fabs(a - b) <= 1e-9 * std::max(1.0, std::fabs(b)); }

class MBusSystemTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace());
        const fs::path archive = sandbox_.root() / "archiv";
        fs::create_directories(archive);
        std::string config = qx_test::ReadFile(qx_test::DataFile("datasrv/ra_vuvuvizi.ini"));
        const std::string marker = "@DIR_ARCHIV@";
        if (const size_t at = config.find(marker); at != std::string::npos)
            config.replace(at, marker.size(), archive.string());
        qx_test::WriteFile(sandbox_.path(QX_CONFIG_FILE), config);
        server_ = std::make_unique<Process>(QX_PROGRAM_QX_DATASRV);
        ASSERT_TRUE(server_->WaitForStdout("SHM_DATA: Server bereit", 20s)) << server_->Stderr();
        ASSERT_EQ(QXInit(0, nullptr, 0, nullptr, &sys_, &roh_, &tags_), 1);
        log_ = sMsq{-1, QX_KEY_LOG_QUEUE};
        ASSERT_EQ(openMsg(&log_), 0);

        sim_file_ = (sandbox_.root() / "bus.ini").string();
        qx_test::WriteFile(sim_file_, SimConfig(false));
        sim_ = std::make_unique<Process>(QX_PROGRAM_QX_MBUS_SIM, std::vector<std::string>{"--config", sim_file_});
        ASSERT_TRUE(sim_->WaitForStdout("\n", 5s)) << sim_->Stderr();
        std::istringstream first(sim_->Stdout());
        std::string word;
        first >> word >> device_;
        ASSERT_EQ(word, "PTY");

        // What the data server put into the slots, to tell written ones.
        initial_.assign(roh_, roh_ + QX_N_ROH + 1);
        ini_ = (sandbox_.root() / "qx_lnk_MBus.ini").string();
        qx_test::WriteFile(ini_, LinkIni(device_, 0.001));
        started_ = static_cast<uint32_t>(std::time(nullptr));
        link_ = std::make_unique<Process>(QX_PROGRAM_QX_LNK_MBUS, std::vector<std::string>{ini_});
    }

    void TearDown() override {
        if (link_ != nullptr && link_->Running()) {
            qx::attach_state().info->Stop = 1;
            EXPECT_TRUE(link_->WaitFor(10s).has_value()) << "qx_lnk_MBus did not end on Stop";
        }
    }

    // Switches the flaky meter and waits until the simulator has taken it.
    void SetFlakySilent(bool silent) {
        const size_t reloads = Count(sim_->Stdout(), "RELOAD 4 meters");
        qx_test::WriteFile(sim_file_, SimConfig(silent));
        sim_->Signal(SIGHUP);
        ASSERT_TRUE(WaitUntil([&] { return Count(sim_->Stdout(), "RELOAD 4 meters") > reloads; }, 5s));
    }

    static size_t Count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
        return n;
    }

    // Texts of the log messages that arrived so far.
    const std::vector<std::string>& Logs() {
        QX_LogMsg message{};
        int32_t length = QX_LOG_RECORD_LEN;
        while (rcvMsg(&log_, &message, &length) > 0) {
            logs_.emplace_back(message.text);
            length = QX_LOG_RECORD_LEN;
        }
        return logs_;
    }
    size_t Initialised() {
        const std::string expected = "qx_lnk_MBus " + ini_ + " Initialisiert !!!\n";
        size_t n = 0;
        for (const std::string& text : Logs()) n += text == expected ? 1 : 0;
        return n;
    }

    bool Written(int slot) const {
        return std::memcmp(&roh_[slot], &initial_[static_cast<size_t>(slot)], sizeof(Rohwerte)) != 0;
    }

    // The slots hold the values of one of the meter's answers, chosen by index, times factor.
    bool SlotsHold(const std::string& meter, int first_slot, const std::vector<int>& records, double factor) {
        for (const auto& answer : Announced(sim_->Stdout(), meter)) {
            bool all = true;
            for (size_t k = 0; k < records.size() && all; ++k) {
                const Rohwerte& slot = roh_[first_slot + static_cast<int>(k)];
                all = Written(first_slot + static_cast<int>(k)) && static_cast<size_t>(records[k]) < answer.size() &&
                      Near(slot.Ist, answer[static_cast<size_t>(records[k])] * factor);
            }
            if (all) return true;
        }
        return false;
    }

    qx_test::Sandbox sandbox_;
    std::unique_ptr<Process> server_;
    std::unique_ptr<Process> sim_;
    std::unique_ptr<Process> link_;  // ends before the bus and the server
    VelmoSystem* sys_ = nullptr;
    Rohwerte* roh_ = nullptr;
    Tags* tags_ = nullptr;
    sMsq log_{};
    std::vector<std::string> logs_;
    std::vector<Rohwerte> initial_;
    std::string sim_file_, device_, ini_;
    uint32_t started_ = 0;
};

TEST_F(MBusSystemTest, SlotsReceiveDecodedValuesUnitsAndStamps) {
    // heat: record 0 (energy) times 0.001; water: records 0..2; flaky: record 4 (power).
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("heat", 10, {0}, 0.001); }, 15s))
        << "link:\n"
        << link_->Stdout() << link_->Stderr() << "\nbus:\n"
        << sim_->Stdout();
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("water", 20, {0, 1, 2}, 1.0); }, 10s)) << link_->Stdout();
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("flaky", 30, {4}, 1.0); }, 10s)) << link_->Stdout();

    const struct {
        int slot;
        const char* info;
    } units[] = {{10, " Wh"}, {20, " Wh"}, {21, " m3"}, {22, "flow deg C"}, {30, " W"}};
    const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
    for (const auto& u : units) {
        const Rohwerte& slot = roh_[u.slot];
        EXPECT_STREQ(slot.Info, u.info) << u.slot;
        EXPECT_EQ(slot.Status, 0u) << u.slot;
        EXPECT_GE(slot.WriteTime, started_) << u.slot;
        EXPECT_LE(slot.WriteTime, now) << u.slot;
        EXPECT_EQ(slot.ValidUntil, slot.WriteTime + 4) << u.slot;
    }
    // ValIdx -3 fills three slots and no more; ValIdx 4 only its own.
    EXPECT_FALSE(Written(23));
    EXPECT_FALSE(Written(31));

    // The error-status meter was asked in at least two passes and wrote nothing.
    ASSERT_TRUE(WaitUntil([&] { return Count(sim_->Stdout(), "RSP err ") >= 2; }, 10s));
    EXPECT_FALSE(Written(40));
    EXPECT_FALSE(Written(41));

    // Echo read back and compared: selection and release report success.
    const std::string out = link_->Stdout();
    EXPECT_NE(out.find("UD_SEC:= 1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("SEND_NKE:= 1\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(":= -2"), std::string::npos) << out;
    EXPECT_NE(sim_->Stdout().find("SELECT 78 56 34 12 FF FF FF FF water"), std::string::npos);
}

TEST_F(MBusSystemTest, SilentMeterExpiresAndIsReadAgainWhenItAnswers) {
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("flaky", 30, {4}, 1.0); }, 15s)) << link_->Stdout();
    ASSERT_NO_FATAL_FAILURE(SetFlakySilent(true));
    // Once the link has met the silent meter, no answer of it is left to write.
    ASSERT_TRUE(WaitUntil([&] { return Count(sim_->Stdout(), "REQ_UD2 flaky silent") >= 1; }, 10s));
    const uint32_t last_write = roh_[30].WriteTime;
    const uint32_t valid_until = roh_[30].ValidUntil;
    const size_t silent_requests = Count(sim_->Stdout(), "REQ_UD2 flaky silent");

    // The slot runs past its expiry untouched while the meter stays silent.
    ASSERT_TRUE(WaitUntil([&] { return static_cast<uint32_t>(std::time(nullptr)) > valid_until + 1; }, 10s));
    ASSERT_TRUE(WaitUntil([&] { return Count(sim_->Stdout(), "REQ_UD2 flaky silent") > silent_requests; }, 10s));
    EXPECT_EQ(roh_[30].WriteTime, last_write);
    EXPECT_EQ(roh_[30].ValidUntil, valid_until);
    // The other meters go on being read meanwhile.
    EXPECT_GT(roh_[10].WriteTime, last_write);

    ASSERT_NO_FATAL_FAILURE(SetFlakySilent(false));
    ASSERT_TRUE(WaitUntil([&] { return roh_[30].WriteTime > last_write; }, 15s)) << link_->Stdout();
    EXPECT_GT(roh_[30].ValidUntil, static_cast<uint32_t>(std::time(nullptr)));
    EXPECT_TRUE(SlotsHold("flaky", 30, {4}, 1.0));
}

TEST_F(MBusSystemTest, TouchedIniIsReadAgainAndStopEndsTheLink) {
    ASSERT_TRUE(WaitUntil([&] { return Initialised() == 1; }, 10s)) << link_->Stdout();
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("heat", 10, {0}, 0.001); }, 15s)) << link_->Stdout();

    // A new factor, with a modification time that surely differs in whole
    // seconds, put in place at once.
    const std::string next = ini_ + ".new";
    qx_test::WriteFile(next, LinkIni(device_, 0.002));
    const timeval later[2] = {{static_cast<time_t>(std::time(nullptr) + 5), 0},
                              {static_cast<time_t>(std::time(nullptr) + 5), 0}};
    ASSERT_EQ(utimes(next.c_str(), later), 0);
    const size_t heat_reads_before = Count(link_->Stdout(), ",heat\n");
    ASSERT_EQ(std::rename(next.c_str(), ini_.c_str()), 0);
    ASSERT_TRUE(WaitUntil([&] { return Initialised() >= 2; }, 10s)) << link_->Stdout();
    EXPECT_EQ(Initialised(), 2u);
    // Read again at the start of the next pass: at most the pass under way
    // reads the heat meter once more before.
    const std::string out = link_->Stdout();
    const size_t changed = out.find("Ge\xEF\xBF\xBDndert " + ini_ + " ");
    ASSERT_NE(changed, std::string::npos) << out;
    EXPECT_LE(Count(out.substr(0, changed), ",heat\n"), heat_reads_before + 1) << out;
    ASSERT_TRUE(WaitUntil([&] { return SlotsHold("heat", 10, {0}, 0.002); }, 5s)) << link_->Stdout();

    // Stop in Info ends the loop; the end event names the INI file.
    qx::attach_state().info->Stop = 1;
    const std::optional<int> status = link_->WaitFor(10s);
    ASSERT_TRUE(status.has_value()) << "qx_lnk_MBus did not end on Stop";
    EXPECT_TRUE(WIFEXITED(*status)) << *status;
    const Info* info = qx::attach_state().info;
    const std::string name(info->VelmoName, strnlen(info->VelmoName, sizeof info->VelmoName));
    const std::string events = qx_test::ReadFile(sandbox_.path("/home/kwz/" + name + ".log"));
    EXPECT_NE(events.find("warning     \t---\t4\t---\t" + ini_ + "\n"), std::string::npos) << events;
}

}  // namespace
