// Answers of real meters of many makers: the polling's record walk decodes
// them as an independent decoder reads them, for the plain units the link's
// tables cover; broken answers decode without a crash, an out-of-bounds read
// or an endless loop.  The frames and readings are read from the shared test
// data at run time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "mbus_konfi.hpp"
#include "mbus_poll.hpp"
#include "mbus_telegram.hpp"
#include "mbus_werte.hpp"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<unsigned char>;

const fs::path kFrames = QX_MBUS_FRAMES_DIR;

std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& suffix) {
    std::vector<fs::path> files;
    for (const auto& entry : fs::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

Bytes ReadHex(const fs::path& file) {
    std::ifstream in(file);
    Bytes bytes;
    std::string token;
    while (in >> token) bytes.push_back(static_cast<unsigned char>(std::strtoul(token.c_str(), nullptr, 16)));
    return bytes;
}

std::string ReadText(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The text between <tag> and </tag> within [from, to), or "".
std::string Element(const std::string& xml, const std::string& tag, size_t from, size_t to) {
    const std::string open = "<" + tag + ">";
    const size_t a = xml.find(open, from);
    if (a == std::string::npos || a >= to) return "";
    const size_t b = xml.find("</" + tag + ">", a);
    if (b == std::string::npos || b > to) return "";
    return xml.substr(a + open.size(), b - a - open.size());
}

struct Reference {
    std::string id;
    std::string manufacturer;
    std::map<int, std::pair<std::string, std::string>> records;  // id -> quantity, value
};

Reference ReadReference(const fs::path& file) {
    const std::string xml = ReadText(file);
    Reference ref;
    ref.id = Element(xml, "Id", 0, xml.size());
    ref.manufacturer = Element(xml, "Manufacturer", 0, xml.size());
    const std::string open = "<DataRecord id=\"";
    for (size_t at = xml.find(open); at != std::string::npos;) {
        const size_t next = xml.find(open, at + 1);
        const size_t end = next == std::string::npos ? xml.size() : next;
        const int id = std::atoi(xml.c_str() + at + open.size());
        ref.records[id] = {Element(xml, "Quantity", at, end), Element(xml, "Value", at, end)};
        at = next;
    }
    return ref;
}

// The reference's quantity for a primary VIF whose unit the link scales to
// the base unit, or "" for a VIF left out of the comparison.
std::string PlainQuantity(unsigned vif) {
    if (vif <= 0x0F) return "Energy";
    if (vif <= 0x17) return "Volume";
    if (vif <= 0x1F) return "Mass";
    if (vif >= 0x28 && vif <= 0x2F) return "Power";
    if (vif >= 0x38 && vif <= 0x3F) return "Volume flow";
    if (vif >= 0x50 && vif <= 0x57) return "Mass flow";
    if (vif >= 0x58 && vif <= 0x5B) return "Flow temperature";
    if (vif >= 0x5C && vif <= 0x5F) return "Return temperature";
    if (vif >= 0x60 && vif <= 0x63) return "Temperature difference";
    if (vif >= 0x64 && vif <= 0x67) return "External temperature";
    return "";
}

bool NumericType(unsigned char dif) {
    const unsigned type = dif & 0x0F;
    return type != 0x0 && type != 0x8 && type != 0xD && type != 0xF;
}

class RealFrames : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::is_directory(kFrames / "test-frames")) {
            GTEST_SKIP() << "no shared meter answers at " << kFrames.string();
        }
    }
};

TEST_F(RealFrames, PlainUnitsDecodeAsTheReferenceReadsThem) {
    int compared = 0;
    int frames = 0;
    for (const fs::path& hex : FilesIn(kFrames / "test-frames", ".hex")) {
        fs::path xml = hex;
        xml.replace_extension(".norm.xml");
        if (!fs::exists(xml)) continue;
        SCOPED_TRACE(hex.filename().string());
        const Bytes frame = ReadHex(hex);
        Bytes ud(300, 0);
        int count = MBusCheckAnswer(frame.data(), static_cast<int32_t>(frame.size()), 255, ud.data());
        if (count == kMBusMeterError) {
            // The link refuses an answer with error bits; its records still decode.
            count = frame[1];
            std::copy(frame.begin() + 4, frame.begin() + 4 + count, ud.begin());
        }
        ASSERT_GT(count, 0);
        const unsigned char ci = ud[2];
        if (ci != 0x72 && ci != 0x76) continue;  // only the variable data structure has records
        ++frames;
        const Reference ref = ReadReference(xml);

        uint32_t ident = 0;
        char padr = 0, version = 0, medium = 0, status = 0;
        char manuf[4] = {};
        uint16_t sign = 0;
        MBusFixedHeaderM1(ud.data(), &ident, &padr, manuf, &version, &medium, &status, &sign);
        // The link reads the identification's digits up to the first one above 9.
        if (ref.id.find_first_not_of("0123456789") == std::string::npos) {
            EXPECT_EQ(std::to_string(ident), ref.id);
        }
        EXPECT_EQ(std::string(manuf), ref.manufacturer);

        // The reference numbers records without the idle fillers.
        int id = 0;
        mbus::WalkRecords(std::span<const unsigned char>(ud.data(), static_cast<size_t>(count)),
                          [&](int position, size_t, const mbus::Record& r) {
                              if (r.dif == 0x2F) return true;
                              const int this_id = id++;
                              // Values during an error state carry error codes, not readings.
                              const bool error_state = (r.dif & 0x30) == 0x30;
                              if (!r.complete || (r.vif & 0x80) != 0 || !NumericType(r.dif) || error_state) {
                                  return true;
                              }
                              const std::string quantity = PlainQuantity(r.vif);
                              if (quantity.empty()) return true;
                              SCOPED_TRACE(testing::Message() << "record " << position);
                              const auto it = ref.records.find(this_id);
                              if (it == ref.records.end()) {
                                  ADD_FAILURE() << "no reference record " << this_id;
                                  return false;
                              }
                              EXPECT_EQ(it->second.first, quantity);
                              const double expected = std::atof(it->second.second.c_str());
                              EXPECT_NEAR(r.value, expected, 1e-6 + 1e-12 * std::fabs(expected)) << it->second.second;
                              ++compared;
                              return true;
                          });
    }
    RecordProperty("compared_records", compared);
    std::printf("%d records of %d answers compared\n", compared, frames);
    // The data set is large: make sure the comparison did not quietly shrink.
    EXPECT_GT(frames, 50);
    EXPECT_GT(compared, 300);
}

// Every real answer and every broken one through the checks and the polling's
// record walk into raw slots: no read beyond the bytes (ASan), every walk ends.
TEST_F(RealFrames, EveryAnswerDecodesWithinItsBytes) {
    VelmoSystem system{};
    system.n_roh = 4096;
    std::vector<Rohwerte> roh(4097);
    MSys = &system;
    MRoh = roh.data();
    int answers = 0;
    for (const char* folder : {"test-frames", "error-frames"}) {
        for (const fs::path& hex : FilesIn(kFrames / folder, ".hex")) {
            SCOPED_TRACE(hex.filename().string());
            ++answers;
            const Bytes frame = ReadHex(hex);
            Bytes ud(255, 0);
            const int count = MBusCheckAnswer(frame.data(), static_cast<int32_t>(frame.size()), 255, ud.data());
            if (count > 0) {
                double value = 0.0;
                MBusTakeRecords(std::span<const unsigned char>(ud.data(), static_cast<size_t>(count)), -250, 1, 1.0,
                                &value);
            }
            // The walk over the bytes as they came, whatever the checks said.
            if (frame.size() > 4) {
                const Bytes body(frame.begin() + 4, frame.end());
                int visits = 0;
                mbus::WalkRecords(body, [&](int, size_t, const mbus::Record&) { return ++visits, true; });
                EXPECT_LE(visits, static_cast<int>(body.size()));
            }
        }
    }
    MSys = nullptr;
    MRoh = nullptr;
    EXPECT_GT(answers, 90);
}

}  // namespace
