// The client's INI file and command line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "arc_config.hpp"
#include "qx.h"
#include "sandbox.hpp"

namespace {

// Each case starts from a record whose Host holds "stale". A valid value is split at its first
// three commas, so the password keeps any further commas ("pa,ss"). An empty port becomes 2500.
// Host fits 31 characters and is refused at 32; user and password fit 63 and are refused at 64. A
// port is refused when it has a non-digit or lies outside 1..65535. Every refused value expects
// empty strings and port 0, so the stale host must not survive a refusal.
TEST(ArcLoginValue, SplitAtCommasWithinTheRecordFields) {
    // The lengths sit on both sides of each limit, such as 31 against 32.
    const std::string host31(31, 'h'), host32(32, 'h'), name63(63, 'u'), name64(64, 'u');
    struct Case {
        std::string value;
        LoginValue want;
        const char* host;
        int port;
        const char* user;
        const char* password;
    } cases[] = {
        {"10.0.0.1,2600,kwz,geheim", LoginValue::kOk, "10.0.0.1", 2600, "kwz", "geheim"},
        {"archiv.example,,kwz,geheim", LoginValue::kOk, "archiv.example", 2500, "kwz", "geheim"},
        {"h,1,u,pa,ss", LoginValue::kOk, "h", 1, "u", "pa,ss"},
        {",,,", LoginValue::kOk, "", 2500, "", ""},
        {host31 + ",1," + name63 + "," + name63, LoginValue::kOk, host31.c_str(), 1, name63.c_str(), name63.c_str()},
        {"x", LoginValue::kEmpty, "", 0, "", ""},
        {"", LoginValue::kEmpty, "", 0, "", ""},
        {"10.0.0.1,2600,kwz", LoginValue::kMissingFields, "", 0, "", ""},
        {"10.0.0.1", LoginValue::kMissingFields, "", 0, "", ""},
        {host32 + ",1,u,p", LoginValue::kHostTooLong, "", 0, "", ""},
        {"h,1," + name64 + ",p", LoginValue::kUserTooLong, "", 0, "", ""},
        {"h,1,u," + name64, LoginValue::kPasswordTooLong, "", 0, "", ""},
        {"h,25a,u,p", LoginValue::kBadPort, "", 0, "", ""},
        {"h,-1,u,p", LoginValue::kBadPort, "", 0, "", ""},
        {"h,70000,u,p", LoginValue::kBadPort, "", 0, "", ""},
        {"h,0,u,p", LoginValue::kBadPort, "", 0, "", ""},
    };
    for (const Case& c : cases) {
        RemoteServer server;
        std::strcpy(server.Host, "stale");
        // Streaming the value into each expectation names the failing case in the test output.
        EXPECT_EQ(ParseLoginValue(c.value, &server), c.want) << c.value;
        EXPECT_STREQ(server.Host, c.host) << c.value;
        EXPECT_EQ(server.Port, c.port) << c.value;
        EXPECT_STREQ(server.User, c.user) << c.value;
        EXPECT_STREQ(server.Password, c.password) << c.value;
    }
}

// Every case starts from 2001-06-07 09:08. A two-digit year maps 24 and 30 to 20xx, and 31 and 99
// to 19xx. A date keeps the fields read before the first invalid one. For example, "2023.02.29"
// keeps 2023 and 2 but not the 29th, and month 13 keeps only the year. A time works the same way:
// "12:60" keeps hour 12 and minute 8, "24:00" changes nothing, and "7" sets only the hour.
TEST(ArcCommandLine, DatesAndTimesKeepTheFieldsReadUpToTheFirstInvalidOne) {
    struct Case {
        const char* text;
        bool is_date;
        time_velmo want;
    } cases[] = {
        {"2024.03.15", true, {2024, 3, 15, 9, 8, 0}}, {"24-3-15", true, {2024, 3, 15, 9, 8, 0}},
        {"30/1/2", true, {2030, 1, 2, 9, 8, 0}},      {"31.1.2", true, {1931, 1, 2, 9, 8, 0}},
        {"99.12.31", true, {1999, 12, 31, 9, 8, 0}},  {"2024.02.29", true, {2024, 2, 29, 9, 8, 0}},
        {"2023.02.29", true, {2023, 2, 7, 9, 8, 0}},  {"2024.04.31", true, {2024, 4, 7, 9, 8, 0}},
        {"2024.13.05", true, {2024, 6, 7, 9, 8, 0}},  {"2024.3", true, {2024, 3, 7, 9, 8, 0}},
        {"2024-03.15", true, {2024, 6, 7, 9, 8, 0}},  // '-' decides, "03.15" is no month
        {"abc", true, {2001, 6, 7, 9, 8, 0}},         {"06:00", false, {2001, 6, 7, 6, 0, 0}},
        {"23:59", false, {2001, 6, 7, 23, 59, 0}},    {"24:00", false, {2001, 6, 7, 9, 8, 0}},
        {"12:60", false, {2001, 6, 7, 12, 8, 0}},     {"7", false, {2001, 6, 7, 7, 8, 0}},
    };
    for (const Case& c : cases) {
        // Seconds are not compared, so only year through minute matter.
        time_velmo tv{2001, 6, 7, 9, 8, 0};
        if (c.is_date) GetDate(c.text, &tv);
        else GetDateTimeOfDay(c.text, &tv);
        EXPECT_EQ(tv.year, c.want.year) << c.text;
        EXPECT_EQ(tv.month, c.want.month) << c.text;
        EXPECT_EQ(tv.day, c.want.day) << c.text;
        EXPECT_EQ(tv.hour, c.want.hour) << c.text;
        EXPECT_EQ(tv.min, c.want.min) << c.text;
    }
}

TEST(ArcCommandLine, OptionsIniFileAndOneOffMode) {
    // now carries 33 seconds, but every expected default has 0, so the parser drops the seconds
    // from both from and to.
    const time_velmo now{2024, 3, 15, 10, 20, 33};
    struct Case {
        std::vector<std::string> args;
        std::string ini;
        bool one_off;
        bool debug;
        long faktor;
        time_velmo from;
        time_velmo to;
    } cases[] = {
        {{}, "", false, false, 0, {2024, 3, 15, 10, 20, 0}, {2024, 3, 15, 10, 20, 0}},
        {{"a.ini", "x", "b.ini", "-D"}, "b.ini", false, true, 0, {2024, 3, 15, 10, 20, 0}, {2024, 3, 15, 10, 20, 0}},
        {{"-ARCHIVFAKTOR=2"}, "", false, false, 2, {2024, 3, 15, 10, 20, 0}, {2024, 3, 15, 10, 20, 0}},
        {{"-DF=2024.03.15", "-TF=06:00", "-DT=2024.03.15", "-TT=07:00"},
         "",
         true,
         false,
         0,
         {2024, 3, 15, 6, 0, 0},
         {2024, 3, 15, 7, 0, 0}},
        {{"-TT=11:00"}, "", true, false, 0, {2024, 3, 15, 10, 20, 0}, {2024, 3, 15, 11, 0, 0}},
        {{"-DF=2024.03.16", "-DT=2024.03.15"}, "", true, false, 0, {2024, 3, 16, 10, 20, 0}, {2024, 3, 15, 10, 20, 0}},
    };
    for (const Case& c : cases) {
        // argv[0] is the program name. storage owns the strings that argv points into, so it must
        // outlive the call.
        std::vector<std::string> storage{"qx_arc_clt"};
        storage.insert(storage.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& s : storage) argv.push_back(s.data());
        // Stdout is captured because the parser echoes each argument as "NNN :: <<arg>>". The
        // captured text is attached to the time expectations.
        testing::internal::CaptureStdout();
        const ArcCommandLine cl = ParseCommandLine(int(argv.size()), argv.data(), now);
        const std::string monitor = testing::internal::GetCapturedStdout();
        if (c.ini.empty()) {
            EXPECT_NE(cl.ini_file.find("/home/kwz/qx_arc_clt.ini"), std::string::npos);
        } else {
            EXPECT_EQ(cl.ini_file, c.ini);
        }
        EXPECT_EQ(cl.one_off, c.one_off);
        EXPECT_EQ(cl.debug, c.debug);
        EXPECT_EQ(cl.archiv_faktor, c.faktor);
        // TimeToJul turns each timestamp into one value, so a single comparison covers all its
        // fields.
        EXPECT_EQ(TimeToJul(cl.from), TimeToJul(c.from)) << monitor;
        EXPECT_EQ(TimeToJul(cl.to), TimeToJul(c.to)) << monitor;
        if (!c.args.empty()) {
            EXPECT_NE(monitor.find("001 :: <<" + c.args[0] + ">>"), std::string::npos) << monitor;
        }
    }
}

class ArcIniTest : public ::testing::Test {
protected:
    // A fatal failure while entering the namespace ends SetUp, and the test body then does not
    // run.
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(qx_test::EnterPrivateIpcNamespace()); }
    // Writes the content to the sandbox's counterpart of the default INI path and returns that
    // real path for ReadKonfi.
    std::string Ini(const std::string& content) {
        const auto path = sandbox_.path("/home/kwz/qx_arc_clt.ini");
        qx_test::WriteFile(path, content);
        return path.string();
    }
    qx_test::Sandbox sandbox_;
};

// The second ReadKonfi argument of 900 yields Delta 2700, three times its value. Wait=0 is
// replaced by 30, and AnzIntervall=-3 by 10. Status 0 and Zyklus 1 are the values expected without
// keys. Only sections with an accepted Login become servers: APPLIKATION is not one, and Kaputt,
// with semicolons, is refused. That leaves Zentrale and Nummern in file order.
TEST_F(ArcIniTest, DefaultsServersAndRefusedLoginValues) {
    const std::string ini =
        Ini("[APPLIKATION]\nWait=0\nAnzIntervall=-3\nIst=1\n"
            "[Zentrale]\nLogin=10.0.0.1,2600,kwz,geheim\nUserfeldTAG=FERN\nLastDate=45366.427083\n"
            "[Kaputt]\nLogin=10.0.0.1;2600;kwz;geheim\n"
            "[Nummern]\nLogin=host,,u,p\nTAGOffset=1000\n");
    ArcConfig config;
    testing::internal::CaptureStdout();
    ReadKonfi(ini, 900, &config);
    const std::string monitor = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(config.file_exists);
    EXPECT_EQ(config.settings.Wait, 30);
    EXPECT_EQ(config.settings.Delta, 2700);
    EXPECT_EQ(config.settings.AnzIntervall, 10);
    EXPECT_EQ(config.settings.Ist, 1);
    EXPECT_EQ(config.settings.Status, 0);
    EXPECT_EQ(config.settings.Zyklus, 1);
    ASSERT_EQ(config.servers.size(), 2u);
    EXPECT_STREQ(config.servers[0].Name, "Zentrale");
    EXPECT_STREQ(config.servers[0].UserfeldTag, "FERN");
    // A server without a TAGOffset key gets -1.
    EXPECT_EQ(config.servers[0].TAGOffset, -1);
    EXPECT_DOUBLE_EQ(config.servers[0].LastDate, 45366.427083);
    EXPECT_STREQ(config.servers[1].Name, "Nummern");
    EXPECT_EQ(config.servers[1].Port, 2500);
    EXPECT_EQ(config.servers[1].TAGOffset, 1000);
    // The refusal names the section (the log message goes to the monitor
    // here, no log queue being open).
    EXPECT_NE(monitor.find("Server Kaputt: Login ungueltig"), std::string::npos) << monitor;
}

// Without a file, Delta is still derived: 3 * 60 = 180. The same config is then reused for a file
// without server sections. Wait=-1 is kept as given, unlike 0.
TEST_F(ArcIniTest, MissingFileAndNoServerSection) {
    ArcConfig config;
    testing::internal::CaptureStdout();
    ReadKonfi(sandbox_.path("/home/kwz/none.ini").string(), 60, &config);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Keine Initialisierungsdatei vorhanden!"), std::string::npos);
    EXPECT_FALSE(config.file_exists);
    EXPECT_TRUE(config.servers.empty());
    EXPECT_EQ(config.settings.Delta, 180);

    const std::string ini = Ini("[APPLIKATION]\nWait=-1\n");
    testing::internal::CaptureStdout();
    ReadKonfi(ini, 60, &config);
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Keine Server-Systeme vorhanden!"), std::string::npos);
    EXPECT_EQ(config.settings.Wait, -1);
    EXPECT_TRUE(config.servers.empty());
}

}  // namespace
