// Loading and saving the tag-database configuration file of a full
// installation (4096 configured tags with every field set, 2000 sum entries,
// 8 user fields valued for every tag), each against a bare line loop that
// reads or writes the same bytes.  Goals: load <= 5x, save <= 3x.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_goal.hpp"
#include "dbconfig_database.hpp"
#include "qx.h"

namespace {

// Limits on the ratio of a benchmark's CPU time per iteration to that of its bare line loop;
// print_ratio reports "met" when the ratio is at most the goal.
constexpr double kLoadGoal = 5.0;
constexpr double kSaveGoal = 3.0;

// Built once in main before any benchmark runs. `lines` holds the fixture file split by fgets, so
// the save reference writes exactly the bytes the writer produced, and `db` is the in-memory
// database that BM_Save writes again.
struct Fixture {
    std::string dir;
    std::string file;       // written once, loaded by the benchmarks
    std::string save_file;  // rewritten by the save benchmarks
    std::vector<std::string> lines;
    qx::dbconfig::Database db;
};

// Set in main only after build_fixture returns; every benchmark dereferences it, so benchmarks
// must not run before that.
Fixture* fixture = nullptr;

// Each field starts where the record ended so far, and the record then grows by its length. The
// calls below give offsets 0, 48, 64, 66, 70, 74, 78 and 86 and a record length of 94; the memcpy
// offsets in build_fixture depend on this order.
void add_field(Info& info, const char* name, int32_t type, int32_t length, const char* format) {
    UserFieldDSC& f = info.UserFieldDsc[info.UserFieldCount++];
    std::snprintf(f.FieldName, sizeof f.FieldName, "%s", name);
    f.FieldType = type;
    f.FieldLength = length;
    f.FieldOffset = info.UserFieldRecLen;
    std::snprintf(f.FormatString, sizeof f.FormatString, "%s", format);
    info.UserFieldRecLen += length;
}

// A full database, written once with the data server's writer.
void build_fixture(Fixture& fx) {
    // mkdtemp rewrites the X's in place, so the array must be writable; any failure aborts the
    // whole benchmark run.
    char dir_template[] = "/tmp/qx-dbconfig-bench-XXXXXX";
    if (mkdtemp(dir_template) == nullptr) std::abort();
    fx.dir = dir_template;
    fx.file = fx.dir + "/ra_vuvuvizi.ini";
    fx.save_file = fx.dir + "/saved.ini";

    qx::dbconfig::Database& db = fx.db;
    QX_ReadSysInfo("/nonexistent", &db.system, db.info.get());  // defaults
    Info& info = *db.info;
    std::snprintf(info.PathArchiv, sizeof info.PathArchiv, "/home/kwz/QX_ARCHIV");
    add_field(info, "Kommentar", UF_TEXT, 48, "%s");
    add_field(info, "Einheit", UF_TEXT, 16, "%s");
    add_field(info, "Klasse", UF_INT, 2, "%d");
    add_field(info, "Export", UF_LONG, 4, "%ld");
    add_field(info, "Kanal", UF_LONG, 4, "%ld");
    add_field(info, "Faktor", UF_FLOAT, 4, "%g");
    add_field(info, "Grenze", UF_DOUBLE, 8, "%g");
    add_field(info, "Offset", UF_DOUBLE, 8, "%.3f");
    // Sized only after the last add_field, when UserFieldRecLen is final: one zeroed record for
    // each tag record.
    db.user_fields.assign(std::size_t{QX_TAG_RECORDS} * static_cast<std::size_t>(info.UserFieldRecLen), 0);
    info.TagAddMax = QX_TAGADD_MAX;
    // attach comes after the user-field buffer has its final size and TagAddMax is set.
    db.attach();

    // Tags are numbered from 1 to QX_N_TAG; record 0 is left as it is.
    for (int j = 1; j <= QX_N_TAG; ++j) {
        Tags& t = db.tags[static_cast<std::size_t>(j)];
        std::memset(&t, 0, sizeof t);
        std::snprintf(t.Bez, sizeof t.Bez, "Messstelle %04d Vorlauf", j);
        // Tags 1 to 200 are sum tags. The rest cycle through functions 3 to 52, e.g. tag 201 gets
        // 3 + 201 % 50 = 4.
        t.Fkt = j <= 200 ? QX_FKT_SUM : 3 + j % 50;
        t.Status = static_cast<uint32_t>(j * 7919u);
        t.Ist = j * 1.25 + 0.001;
        t.Dba = -j * 0.5;
        t.Dbe = j * 100.0 / 3.0;
        t.Anz = j % 180;
        t.Summe = j * 17.123456789;
        // Every third tag gets a NaN mean, so the file also contains the writer's form for NaN.
        t.Mittel = j % 3 == 0 ? GetNan() : j / 7.0;
        // For tag 1 this gives Arch = {1, 0, 254, 0}: 254 whenever (j + i) is a multiple of 3,
        // otherwise the parity of j + i.
        for (int i = 0; i < 4; ++i) t.Arch[i] = static_cast<uint8_t>((j + i) % 3 == 0 ? 254 : (j + i) % 2);
        t.Nach = j - 2048;
        for (int i = 0; i < 5; ++i) t.Zeiger[i] = (j * (i + 3)) % 4097 - 5;
        t.HByte[0] = static_cast<uint8_t>(j);
        t.HByte[1] = static_cast<uint8_t>(j >> 8);
        for (int i = 0; i < 10; ++i) t.Hint[i] = j * 1000 + i - 500000;
        for (int i = 0; i < 10; ++i) t.Hdouble[i] = (j + i) * 0.123456789012345 - 100.0;
        std::snprintf(t.Text, sizeof t.Text, "Text der Messstelle %d mit etwas Inhalt", j);
        for (int i = 0; i < 64; ++i) t.HLog[i] = static_cast<uint8_t>((j * 31 + i * 7) & 0xFF);

        // The record is filled at the offsets set by add_field. snprintf bounds the two text
        // fields to their lengths of 48 and 16 bytes, including the terminator.
        unsigned char* rec = db.user_record(j);
        std::snprintf(reinterpret_cast<char*>(rec), 48, "Kommentar zu %d, Gebaeude %d", j, j % 12);
        std::snprintf(reinterpret_cast<char*>(rec + 48), 16, "kWh");
        const int16_t klasse = static_cast<int16_t>(j % 9 + 1);
        const int32_t export_flag = 1, kanal = j * 3;
        const float faktor = 0.5f + static_cast<float>(j % 10);
        const double grenze = j * 10.5, offset = -j / 4.0;
        // memcpy stores the numbers at offsets that are not aligned to their sizes.
        std::memcpy(rec + 64, &klasse, 2);
        std::memcpy(rec + 66, &export_flag, 4);
        std::memcpy(rec + 70, &kanal, 4);
        std::memcpy(rec + 74, &faktor, 4);
        std::memcpy(rec + 78, &grenze, 8);
        std::memcpy(rec + 86, &offset, 8);
    }
    // Each of the 200 sum tags gets 10 entries. Their targets 201 + (s*10+k) % 3800 lie in
    // 201..4000, so no sum tag refers to another sum tag.
    for (int s = 1; s <= 200; ++s)
        for (int k = 0; k < 10; ++k)
            if (SumAddEntry(s, 201 + (s * 10 + k) % 3800, 0.5 + k) < 0) std::abort();
    // 200 x 10 entries must all have been counted, or the file would not be the full installation
    // the goals refer to.
    if (info.TagAddCount != 2000) std::abort();
    if (QX_SaveConfig2(QX_CONFIG_NAME, fx.file.c_str(), &db.system, db.tags.data(), db.info.get()) != 0) std::abort();

    // fgets stops at 1023 characters, so a longer line would be kept as several entries; the bytes
    // written back stay the same either way.
    FILE* in = std::fopen(fx.file.c_str(), "r");
    char line[1024];
    while (std::fgets(line, sizeof line, in) != nullptr) fx.lines.emplace_back(line);
    std::fclose(in);
}

// The database is reloaded from the same file in every iteration; DoNotOptimize keeps the loaded
// tags in use.
void BM_Load(benchmark::State& state) {
    qx::dbconfig::Database db;
    qx_bench::QuietStdout quiet;
    for (auto _ : state) {
        if (db.load(fixture->file.c_str()) != 0) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(db.tags.data());
    }
    state.counters["tags"] = static_cast<double>(QX_N_TAG);
}
BENCHMARK(BM_Load)->Unit(benchmark::kMillisecond);

// Only reads the file in fgets chunks and counts them; nothing is parsed.
void BM_LoadReferenceBareLines(benchmark::State& state) {
    for (auto _ : state) {
        FILE* in = std::fopen(fixture->file.c_str(), "r");
        char line[512];
        std::size_t count = 0;
        while (std::fgets(line, sizeof line, in) != nullptr) ++count;
        std::fclose(in);
        benchmark::DoNotOptimize(count);
    }
}
BENCHMARK(BM_LoadReferenceBareLines)->Unit(benchmark::kMillisecond);

// Writes the fixture's database, attached again, to save_file and overwrites it in every
// iteration.
void BM_Save(benchmark::State& state) {
    qx::dbconfig::Database& db = fixture->db;
    db.attach();
    for (auto _ : state) {
        if (QX_SaveConfig2(QX_CONFIG_NAME, fixture->save_file.c_str(), &db.system, db.tags.data(), db.info.get()) != 0)
            state.SkipWithError("save failed");
    }
}
BENCHMARK(BM_Save)->Unit(benchmark::kMillisecond);

void BM_SaveReferenceBareLines(benchmark::State& state) {
    for (auto _ : state) {
        FILE* out = std::fopen(fixture->save_file.c_str(), "w");
        for (const std::string& line : fixture->lines) std::fputs(line.c_str(), out);
        std::fclose(out);
    }
}
BENCHMARK(BM_SaveReferenceBareLines)->Unit(benchmark::kMillisecond);

// Keeps the times per iteration so that the goals can be stated after the table.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // Stores the CPU and wall time per iteration under each benchmark's name. Aggregate runs and
    // runs with zero iterations are skipped, which also avoids dividing by zero.
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
            const double n = static_cast<double>(run.iterations);
            cpu[run.benchmark_name()] = run.cpu_accumulated_time / n;
            real[run.benchmark_name()] = run.real_accumulated_time / n;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu, real;
};

// operator[] yields 0 for a benchmark that did not run (e.g. left out by a filter), so nothing is
// printed then. The verdict uses the CPU ratio only.
void print_ratio(RatioReporter& r, const char* what, const char* ours, const char* reference, double goal) {
    if (r.cpu[ours] <= 0 || r.cpu[reference] <= 0) return;
    const double cpu_ratio = r.cpu[ours] / r.cpu[reference];
    const double real_ratio = r.real[ours] / r.real[reference];
    std::printf("%s / bare line loop: %.2f CPU time, %.2f wall time (goal <= %.0f): %s\n", what, cpu_ratio, real_ratio,
                goal, cpu_ratio <= goal ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    Fixture fx;
    build_fixture(fx);
    fixture = &fx;
    // Total size is the sum of the stored line lengths, i.e. the fixture file's byte count.
    std::printf("file: %zu lines, %ld bytes\n", fx.lines.size(), [&] {
        long bytes = 0;
        for (const std::string& l : fx.lines) bytes += static_cast<long>(l.size());
        return bytes;
    }());
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    print_ratio(reporter, "load", "BM_Load", "BM_LoadReferenceBareLines", kLoadGoal);
    print_ratio(reporter, "save", "BM_Save", "BM_SaveReferenceBareLines", kSaveGoal);
    // Both files are removed first because rmdir only removes an empty directory.
    std::remove(fx.file.c_str());
    std::remove(fx.save_file.c_str());
    rmdir(fx.dir.c_str());
    benchmark::Shutdown();
    return 0;
}
