// Archive files: names, slot widths, the byte layout of new files, extension
// by new tags, and refusal of corrupt or cut files.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <string>

#include "archive_fixture.hpp"

using namespace archive_test;

namespace {

// Day kinds 1 and 2 name YYYYMMDD files with a period of 86400 s and take their slot length from
// inter. Hour kinds 3 and 4 name YYYYMMDDHH files with a period of 3600 s and take it from
// stoer_takt. The slot count rounds up: 86400 / 7 = 12342.86 gives 12343, and 3600 / 7 gives 515.
// The last case lies 0.4 s before midnight and already names the next day's file.
TEST_F(ArchiveTest, NamingGivesPathPeriodAndSlotCount) {
    struct Case {
        int kind;
        const char* ext;
        double time;
        int inter;
        int stoer;
        const char* name;
        int period, ninter;
    };
    const Case cases[] = {
        {1, ".DATA", Jul(2024, 3, 15, 10, 15), 900, 60, "20240315.DATA", 86400, 96},
        {2, ".DATA.ST", Jul(2024, 3, 15, 23, 59, 59), 7, 60, "20240315.DATA.ST", 86400, 12343},
        {1, ".DATA", Jul(2024, 3, 16), 900, 60, "20240316.DATA", 86400, 96},  // midnight: new day
        {3, ".DETAIL", Jul(2024, 3, 15, 7, 0, 0), 900, 60, "2024031507.DETAIL", 3600, 60},
        {4, ".DETAIL.ST", Jul(2024, 3, 15, 7, 59, 59), 900, 7, "2024031507.DETAIL.ST", 3600, 515},
        {1, ".DATA", Jul(2024, 3, 15, 23, 59, 59) + 0.6 / 86400, 900, 60, "20240316.DATA", 86400, 96},
    };
    for (const Case& c : cases) {
        sys_.inter = c.inter;
        sys_.stoer_takt = c.stoer;
        QXDB db{};
        // A return of 0 means the name was made; the handle receives path, extension, period and
        // slot count.
        ASSERT_EQ(MakeReadArchivName2(&db, c.kind, c.ext, &sys_, c.time), 0);
        EXPECT_EQ(std::string(db.Path), File(c.name));
        EXPECT_STREQ(db.Ext, c.ext);
        EXPECT_EQ(db.Period, c.period) << c.name;
        EXPECT_EQ(db.NInter, c.ninter) << c.name;
        EXPECT_EQ(db.fd, 0);  // naming opens nothing
    }
}

// An unknown kind returns -13 and leaves the handle as it was, so the path and the 96 slots from
// the earlier call survive.
TEST_F(ArchiveTest, NamingRefusesUnknownKindsAndKeepsTheHandle) {
    QXDB db{};
    ASSERT_EQ(MakeReadArchivName2(&db, 1, ".DATA", &sys_, Jul(2024, 1, 2)), 0);
    const std::string before = db.Path;
    for (int kind : {0, 5, -1}) {
        EXPECT_EQ(MakeReadArchivName2(&db, kind, ".X", &sys_, Jul(2025, 5, 5)), -13);
        EXPECT_EQ(std::string(db.Path), before);
        EXPECT_EQ(db.NInter, 96);
    }
}

// Codes 1 and 3 give 8-byte slots and codes 2 and 4 give 4-byte slots, the widths the layout
// builder below uses for value and status kinds. Code 5 gives 24, and codes 0, 6 and 7 give 0.
TEST(ArchiveTypes, SlotWidthsAndComparisons) {
    const short expected[] = {0, 8, 4, 8, 4, 24, 0, 0};
    for (short code = 0; code < 8; ++code) EXPECT_EQ(getTypeCodeLen(code), expected[code]) << code;
    // The two values lie 4,000,000,000 apart, beyond what an int32 holds, so a comparator
    // returning the plain difference would wrap to the wrong sign.
    const int32_t small = -2000000000, big = 2000000000;
    // Far-apart numbers must not overflow into the wrong order.
    EXPECT_LT(DBCompareLong2(&small, &big), 0);
    EXPECT_GT(DBCompareTagList2(&big, &small), 0);
    EXPECT_EQ(CompareVelmoTagList2(&big, &big), 0);
}

// Expected bytes of a new time-major file, built by hand.
std::string ExpectedFile(int kind, int inter, int ninter, std::vector<uint32_t> tags) {
    // Kinds 1 and 3 store 8-byte values; kinds 2 and 4 store 4-byte status words.
    const uint32_t width = kind == 1 || kind == 3 ? 8 : 4;
    // The data block sits between the 544-byte header and the index, with one row per slot and one
    // column per tag; 3 tags x 96 slots x 8 bytes put the index at 2848.
    const uint32_t index_offset = 544 + uint32_t(tags.size()) * uint32_t(ninter) * width;
    std::string bytes(544, '\0');
    // Header words: tag count at 8, slot length at 12, slot count at 16 and index offset at 24.
    // The words at 20 and 28 hold the constants 1 and 3, and the other header bytes stay zero
    // apart from the marker at 208.
    PutU32(bytes, 8, uint32_t(tags.size()));
    PutU32(bytes, 12, uint32_t(inter));
    PutU32(bytes, 16, uint32_t(ninter));
    PutU32(bytes, 20, 1);
    PutU32(bytes, 24, index_offset);
    PutU32(bytes, 28, 3);
    // The time zone test compares the first word of this 8-byte marker with
    // QX_ARCHIV_LITTLE_ENDIAN.
    bytes.replace(208, 8, "\xFE\xAF\xFE\xAF\xEF\xBE\xEF\xBE", 8);
    // A new file has every data byte set to 0xFF, which the other tests read as an empty slot: NaN
    // for values, 0xFFFFFFFF for status words.
    bytes.append(size_t(index_offset - 544), '\xFF');
    // Each 12-byte index entry holds the tag number, the tag's offset inside the first row, the
    // kind at byte 8 and the slot width at byte 10. Entries follow the sorted tags, so the second
    // of three value tags gets 544 + 8 = 552.
    for (size_t j = 0; j < tags.size(); ++j) {
        std::string entry(12, '\0');
        PutU32(entry, 0, tags[j]);
        PutU32(entry, 4, 544 + uint32_t(j) * width);
        entry[8] = char(kind);
        entry[10] = char(width);
        bytes += entry;
    }
    return bytes;
}

TEST_F(ArchiveTest, CreatedFilesMatchTheLayoutByteForByte) {
    struct Case {
        int kind;
        const char* ext;
        double time;
        const char* name;
        int inter, ninter;
    };
    const Case cases[] = {
        {1, ".DATA", Jul(2024, 3, 15, 10), "20240315.DATA", 900, 96},
        {2, ".DATA.ST", Jul(2024, 3, 15, 10), "20240315.DATA.ST", 900, 96},
        {3, ".DETAIL", Jul(2024, 3, 15, 7, 30), "2024031507.DETAIL", 60, 60},
        {4, ".DETAIL.ST", Jul(2024, 3, 15, 7, 30), "2024031507.DETAIL.ST", 60, 60},
    };
    const int32_t tags[] = {7, 3, 7, 5};
    for (const Case& c : cases) {
        QXDB db{};
        ASSERT_EQ(MakeReadArchivName2(&db, c.kind, c.ext, &sys_, c.time), 0);
        // The list {7, 3, 7, 5} arrives unsorted and with a duplicate; the file must hold tags 3,
        // 5 and 7 once each, in ascending order.
        ASSERT_EQ(QXDBCreateSortTime(&db, short(c.kind), 4, tags), 0);
        // Creation does not leave the handle open.
        EXPECT_LE(db.fd, 0);
        const std::string got = Bytes(c.name);
        const std::string want = ExpectedFile(c.kind, c.inter, c.ninter, {3, 5, 7});
        ASSERT_EQ(got.size(), want.size()) << c.name;
        EXPECT_TRUE(got == want) << c.name;
    }
    // Index of the day file at 544 + 3 x 96 x 8.
    EXPECT_EQ(U32(Bytes("20240315.DATA"), 24), 2848u);
}

TEST_F(ArchiveTest, HeaderCarriesTheDefaultTimeZone) {
    // The header takes its time zone from this sandboxed file.
    std::filesystem::copy_file(qx_test::DataFile("timezone/example.ini"), sandbox_.path("/home/kwz/MS_TZInfo.ini"));
    QXDB db{};
    const int32_t tag = 1;
    MakeReadArchivName2(&db, 1, ".DATA", &sys_, Jul(2024, 3, 15));
    ASSERT_EQ(QXDBCreateSortTime(&db, 1, 1, &tag), 0);
    const std::string bytes = Bytes("20240315.DATA");
    // Offsets from 32 follow the Windows TIME_ZONE_INFORMATION layout. It has a 4-byte Bias and a
    // 64-byte name, then the 16-byte StandardDate at 68, whose wMonth is its second word.
    // StandardBias and a second name follow, then DaylightDate at 152 and DaylightBias at 168.
    EXPECT_EQ(U32(bytes, 32), uint32_t(-60));        // Bias
    EXPECT_EQ(U16(bytes, 32 + 68 + 2), 10u);         // StandardDate.wMonth
    EXPECT_EQ(U16(bytes, 32 + 152 + 2), 3u);         // DaylightDate.wMonth
    EXPECT_EQ(U32(bytes, 32 + 168), uint32_t(-60));  // DaylightBias
    EXPECT_EQ(U32(bytes, 208), QX_ARCHIV_LITTLE_ENDIAN);
}

TEST_F(ArchiveTest, CreationWithoutTagsCreatesNothing) {
    QXDB db{};
    MakeReadArchivName2(&db, 1, ".DATA", &sys_, Jul(2024, 3, 15));
    // With zero tags creation returns 0 but writes no file.
    EXPECT_EQ(QXDBCreateSortTime(&db, 1, 0, nullptr), 0);
    EXPECT_FALSE(Exists("20240315.DATA"));
    sys_.inter = 0;  // a slot length of 0 names a file that can't be made
    MakeReadArchivName2(&db, 1, ".DATA", &sys_, Jul(2024, 3, 15));
    const int32_t tag = 1;
    // A failing creation returns a negative value and leaves no partial file behind.
    EXPECT_LT(QXDBCreateSortTime(&db, 1, 1, &tag), 0);
    EXPECT_FALSE(Exists("20240315.DATA"));
}

TEST_F(ArchiveTest, OpenReadsHeaderAndIndexViews) {
    QXDB db{};
    const int32_t tags[] = {9, 4};
    MakeReadArchivName2(&db, 2, ".DATA.ST", &sys_, Jul(2024, 3, 15));
    ASSERT_EQ(QXDBCreateSortTime(&db, 2, 2, tags), 0);
    // Open maps the header and index as views into the file and keeps the descriptor open.
    ASSERT_EQ(QXDBOpen2(&db), 0);
    ASSERT_NE(db.Header, nullptr);
    ASSERT_NE(db.Index, nullptr);
    EXPECT_GT(db.fd, 0);
    EXPECT_EQ(db.Header->NTags, 2);
    // Two status tags x 96 slots x 4 bytes put the index at 1312, and two 12-byte entries make 24
    // bytes.
    EXPECT_EQ(db.IndexOffset, 544u + 2 * 96 * 4);
    EXPECT_EQ(db.IndexSize, 24u);
    // Tags {9, 4} are stored sorted, so entry 1 is tag 9, with row offset 544 + 4 = 548.
    EXPECT_EQ(db.Index[1].TagNr, 9u);
    EXPECT_EQ(db.Index[1].Offset, 548u);
    // Closing sets the descriptor to -1 and clears both views.
    QXDBClose2(&db, 0);
    EXPECT_EQ(db.fd, -1);
    EXPECT_EQ(db.Header, nullptr);
    EXPECT_EQ(db.Index, nullptr);

    QXDB missing{};
    MakeReadArchivName2(&missing, 1, ".DATA", &sys_, Jul(2020, 1, 1));
    EXPECT_EQ(QXDBOpen2(&missing), 0);  // no file: open, but no views
    EXPECT_EQ(missing.Header, nullptr);
}

TEST_F(ArchiveTest, ExtensionByANewTagKeepsOldRowsAndLeavesOldFile) {
    // 10:15 is slot 41 of 900-s slots, and the first write on a fresh handle creates the day file
    // with tags 3 and 5.
    const double t = Jul(2024, 3, 15, 10, 15);
    QXDB db{};
    const int32_t tags[] = {3, 5};
    const double values[] = {1.5, 2.5};
    ASSERT_EQ(WriteArchivQX2(&db, t, 2, &sys_, tags, values), 0);
    const std::string before = Bytes("20240315.DATA");

    // Present tags only: nothing changes, the file stays open.
    ASSERT_GT(db.fd, 0);
    // Extending by a tag the file already holds returns 0, touches no file and keeps the handle
    // open.
    EXPECT_EQ(QXDBExtendSortTime(&db, &sys_, 1, 1, tags + 1, t), 0);
    EXPECT_GT(db.fd, 0);
    EXPECT_FALSE(Exists("20240315.DATA.OLD"));

    const int32_t more[] = {4, 4, 5};
    // Tag 4 appears twice in the request but is added once. The file is rebuilt, and the previous
    // file stays as .DATA.OLD byte for byte. No .NEW working file is left.
    EXPECT_EQ(QXDBExtendSortTime(&db, &sys_, 1, 3, more, t), 0);
    EXPECT_LE(db.fd, 0);  // the next operation opens the new file
    EXPECT_TRUE(Bytes("20240315.DATA.OLD") == before);
    EXPECT_FALSE(Exists("20240315.DATA.NEW"));
    const std::string after = Bytes("20240315.DATA");
    // The first 8 header bytes stay zero in the rebuilt file.
    EXPECT_TRUE(after.substr(0, 8) == std::string(8, '\0'));
    EXPECT_EQ(U32(after, 8), 3u);
    // Row 41 now spans three 8-byte columns for tags 3, 4 and 5. The new tag sits in the middle
    // and the old values move to columns 0 and 2.
    const uint32_t row41 = 544 + 41 * 3 * 8;
    EXPECT_EQ(F64(after, row41), 1.5);
    EXPECT_TRUE(std::isnan(F64(after, row41 + 8)));  // the new tag 4 starts empty
    EXPECT_EQ(F64(after, row41 + 16), 2.5);
    const uint32_t index = U32(after, 24);
    // Index entry 1 is tag 4 at row offset 552, and three entries end the file 36 bytes after the
    // index.
    EXPECT_EQ(index, 544u + 3 * 96 * 8);
    EXPECT_EQ(U32(after, index + 12), 4u);
    EXPECT_EQ(U32(after, index + 16), 552u);
    EXPECT_EQ(after.size(), index + 36u);
    // Every other row of the old tags stayed empty.
    size_t filled = 0;
    for (uint32_t pos = 544; pos < index; pos += 8) filled += !std::isnan(F64(after, pos));
    EXPECT_EQ(filled, 2u);
}

TEST_F(ArchiveTest, ExtensionAfterAChangedSlotLengthPlacesOldValuesByTime) {
    const int32_t tag = 1;
    const double v = 7.0;
    QXDB db{};
    // Old rows 42 (10:30) and 43 (10:45) both fall into new slot 21: the
    // later one is what the new slot keeps.
    ASSERT_EQ(WriteArchivQX2(&db, Jul(2024, 3, 15, 10, 45), 1, &sys_, &tag, &v), 0);
    QXDBClose2(&db, 0);
    sys_.inter = 1800;  // configuration changed: the new file gets 48 slots
    const int32_t two = 2;
    const double w = 8.0;
    // Tag 2 is new to the one-tag file, so this write rebuilds it with the current slot count and
    // moves each old value to the slot of its time. 10:45 is 38700 s, and 38700 / 1800 = 21.5
    // gives slot 21.
    ASSERT_EQ(WriteArchivQX2(&db, Jul(2024, 3, 15, 11), 1, &sys_, &two, &w), 0);
    QXDBClose2(&db, 0);
    const std::string bytes = Bytes("20240315.DATA");
    // Rows now hold two 8-byte columns, 16 bytes, for tags 1 and 2.
    EXPECT_EQ(U32(bytes, 16), 48u);
    EXPECT_EQ(F64(bytes, 544 + 21 * 16), 7.0);      // 10:45 is in slot 21 of 1800 s
    EXPECT_EQ(F64(bytes, 544 + 22 * 16 + 8), 8.0);  // 11:00 is slot 22
}

// Corrupt files: each mutation of a good file must be refused at open, and
// readers and writers must skip the file without touching it.
TEST_F(ArchiveTest, CorruptFilesAreRefused) {
    const double t = Jul(2024, 3, 15, 10);
    const int32_t tags[] = {1, 2, 3};
    const double values[] = {1, 2, 3};
    QXDB db{};
    ASSERT_EQ(WriteArchivQX2(&db, t, 3, &sys_, tags, values), 0);
    QXDBClose2(&db, 0);
    const std::string good = Bytes("20240315.DATA");
    // The good file holds 3 value tags, so its index starts at 544 + 3 x 96 x 8 = 2848, and the
    // entry fields below are counted from there.
    const uint32_t index = U32(good, 24);
    struct Mutation {
        const char* what;
        size_t at;
        uint32_t value;
        size_t cut;
    };
    // Entry fields are addressed from the index: +4 is the first entry's offset, +16 the second
    // entry's offset, +12 the second entry's tag (9 sorts after 3) and +10 the first entry's slot
    // width. An Inter of 600 s would need 144 slots, not 96. An offset of index - 8 no longer
    // equals header plus data size.
    const Mutation mutations[] = {
        {"NTags huge", 8, 0x7FFFFFFF, 0},
        {"NTags zero", 8, 0, 0},
        {"NTags negative", 8, 0xFFFFFFFF, 0},
        {"IndexOffset beyond file", 24, 0xFFFFFF00, 0},
        {"IndexOffset inside header", 24, 100, 0},
        {"IndexOffset off the data size", 24, index - 8, 0},
        {"Inter does not match NInter", 12, 600, 0},
        {"Inter zero", 12, 0, 0},
        {"NInter huge", 16, 0x40000000, 0},
        {"entry offset beyond data", index + 4, index, 0},
        {"entry offset in header", index + 16, 8, 0},
        {"index unsorted", index + 12, 9, 0},
        {"wrong slot width", index + 10, 4, 0},
        {"file cut short", 0, 0, 20},
        {"file cut into data", 0, 0, good.size() - 700},
    };
    for (const Mutation& m : mutations) {
        std::string bad = good;
        // A cut takes bytes off the end; cutting size - 700 leaves 700 bytes, which ends inside
        // the data block. The slot width is a single byte and is set as one char, while every
        // other field is written as a 32-bit word.
        if (m.cut) bad.resize(bad.size() - m.cut);
        else if (m.what == std::string("wrong slot width")) bad[m.at] = char(m.value);
        else PutU32(bad, m.at, m.value);
        qx_test::WriteFile(dir_ / "20240315.DATA", bad);

        QXDB probe{};
        MakeReadArchivName2(&probe, 1, ".DATA", &sys_, t);
        // Every mutated file must fail to open with -9, leaving the handle with no views and
        // descriptor -1.
        EXPECT_EQ(QXDBOpen2(&probe), -9) << m.what;
        EXPECT_EQ(probe.Header, nullptr) << m.what;
        EXPECT_EQ(probe.Index, nullptr) << m.what;
        EXPECT_EQ(probe.fd, -1) << m.what;

        Table<double> table;
        int32_t rows = -1;
        // Reading the whole day still returns 0 but counts no rows.
        EXPECT_EQ(
            ReadArchivUTC(Jul(2024, 3, 15), Jul(2024, 3, 15, 23, 45), &sys_, nullptr, 3, tags, &rows, &table.data), 0)
            << m.what;
        EXPECT_EQ(rows, 0) << m.what;

        QXDB writer{};
        const int32_t four = 4;
        const double v = 4;
        // Tag 4 is new, so an accepted file would be extended; a refused one must stay as it was,
        // with no .OLD copy.
        EXPECT_EQ(WriteArchivQX2(&writer, t, 1, &sys_, &four, &v), 0) << m.what;
        QXDBClose2(&writer, 0);
        EXPECT_TRUE(Bytes("20240315.DATA") == bad) << m.what;
        EXPECT_FALSE(Exists("20240315.DATA.OLD")) << m.what;
    }
}

TEST_F(ArchiveTest, ViewsMapAndWriteBack) {
    const int32_t tags[] = {1};
    QXDB db{};
    MakeReadArchivName2(&db, 1, ".DATA", &sys_, Jul(2024, 3, 15));
    ASSERT_EQ(QXDBCreateSortTime(&db, 1, 1, tags), 0);
    const int fd = open(db.Path, O_RDWR);
    ASSERT_GE(fd, 0);
    // MapViewOfFile2 maps 8 bytes at file offset 544, the first data slot, which a new file holds
    // as 0xFF bytes.
    auto* view = static_cast<uint8_t*>(MapViewOfFile2(fd, 544, 8));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(view[0], 0xFF);
    view[0] = 0x11;
    // The last argument 1 has the unmap write the changed bytes back, and it returns 1.
    EXPECT_EQ(UnmapViewOfFile2(fd, 544, view, 8, 1), 1);
    // With one tag the file ends at 544 + 768 + 12 = 1324, so 100 bytes from 1312 reach past it.
    EXPECT_EQ(MapViewOfFile2(fd, 544 + 96 * 8, 100), nullptr);  // past the end
    close(fd);
    // After close, the file shows the byte written through the view.
    EXPECT_EQ(uint8_t(Bytes("20240315.DATA")[544]), 0x11);
}

}  // namespace
