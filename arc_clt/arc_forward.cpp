/*
 * Runs one forwarding cycle per DoArchiv call. DoArchiv rereads the configuration, closes the
 * sockets of servers no longer listed and works out the newest archive slot to send. Each server
 * then gets either archive rows or only current values. FillRemoteTags pairs local tags with
 * remote numbers, and WriteArchivRemoteTags reads the archive in blocks, sends each row and moves
 * the server's "LastDate", in memory and in the INI file, as rows are taken. ArcState carries the
 * sockets and LastTimeIst from cycle to cycle.
 */
#include "arc_forward.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "arc_net.hpp"

namespace {

// Jul values are days, so 0.25 day is 21600 seconds.
constexpr double kDay = 86400.0;

// Slot arithmetic runs in whole seconds since the Jul epoch, so that a slot
// always gets the same time, whatever the path that led to it.
int64_t Seconds(double jul) { return std::llround(jul * kDay); }
double Jul(int64_t seconds) { return double(seconds) / kDay; }
// TrimTime's result as whole seconds, so that start, stop and block limits compare exactly.
int64_t Trim(int inter, double jul) { return Seconds(TrimTime(inter, jul)); }

// Splits a Jul value into calendar fields for the log lines built with QX_STAMP_FMT.
struct Stamp {
    time_velmo tv{};
    explicit Stamp(double jul) { JulToTime(jul, &tv); }
};
#define QX_STAMP_FMT     "%4.4d.%2.2d.%2.2d %2.2d:%2.2d:%2.2d"
#define QX_STAMP_ARGS(s) (s).tv.year, (s).tv.month, (s).tv.day, (s).tv.hour, (s).tv.min, (s).tv.sec

// Error bits win: errors 0x04 with successes 0x10 gives -4. With no error the success bits are
// returned, and 0 when nothing was sent.
int Result(int errors, int successes) { return errors != 0 ? -errors : successes; }

// The next cycle rereads the file, so the INI entry, not the in-memory value, is what the transfer
// resumes from.
void StoreLastDate(const ArcState& state, RemoteServer* server, double local_days) {
    server->LastDate = local_days;
    const std::string text = FormatLastDate(local_days);
    WritePrivateProfileString(server->Name, "LastDate", text.c_str(), state.ini_file.c_str());
}

// Ist and Status of every listed tag, each read under the cycle lock.
void TakeCurrentValues(const RemoteServer& server, const Tags* tags, std::vector<double>* values,
                       std::vector<uint32_t>* status) {
    values->resize(server.Tags.size());
    status->resize(server.Tags.size());
    // Entries follow the order of server.Tags, as the numbers from Numbers do, so values[i]
    // belongs to remote[i].
    for (size_t i = 0; i < server.Tags.size(); ++i) {
        const int32_t lock = GetAndWaitTaktMutex();
        const Tags& t = tags[server.Tags[i].LocalTag];
        (*values)[i] = t.Ist;
        (*status)[i] = t.Status;
        ReleaseTaktMutex(lock);
    }
}

// The local or the server's numbers of the listed tags (of the tags sent
// with their status words only, when status_only).
std::vector<int32_t> Numbers(const RemoteServer& server, int32_t RemoteTag::*number, bool status_only) {
    // Picks one member through the pointer-to-member, so the local and remote lists of one server
    // line up index by index.
    std::vector<int32_t> out;
    out.reserve(server.Tags.size());
    for (const RemoteTag& t : server.Tags)
        if (!status_only || t.WithStatus != 0) out.push_back(t.*number);
    return out;
}

// Tag numbers run from 1 up to this result; the clamp keeps it within 0 to QX_N_TAG.
int TagLimit(const VelmoSystem* sys) { return std::clamp(sys->n_tag, 0, QX_N_TAG); }

// A user field's value as a long, whatever the field's type.
long UserfieldAsLong(int tag, int field) {
    int32_t value = 0;
    const int rc = GetUserfieldLong(tag, field, &value);
    // A numeric field is returned as it is. On -2 the field is read again as text and converted
    // with atol, so "42" gives 42. Any other failure gives 0, which FillRemoteTags skips.
    if (rc == 0) return value;
    if (rc != -2) return 0;
    char text[64];
    if (GetUserfieldTextDefault(tag, field, text, int(sizeof text)) < 0) return 0;
    return std::atol(text);
}

}  // namespace

void ArcState::CloseAll() {
    for (auto& [name, sock] : sockets)
        if (sock != -1) QX_CleanupSocket(&sock);
}

std::string FormatLastDate(double local_days) {
    char text[64];
    // "%f" keeps six decimals, about 0.09 seconds; 45000.5 days becomes "45000.500000".
    std::snprintf(text, sizeof text, "%f", local_days);
    return text;
}

int FillRemoteTags(RemoteServer* server, const VelmoSystem* sys, const Tags* tags) {
    server->Tags.clear();
    const int n_tag = TagLimit(sys);
    if (server->TAGOffset < 0) {
        // Without user fields or a UserfeldTAG name no tag is listed, and both counts are zeroed
        // here because the common tail is skipped.
        if (GetUserfieldCount() <= 0 || server->UserfeldTag[0] == '\0') {
            server->NTags = server->NStatusTags = 0;
            return 0;
        }
        const int field = GetUserfieldNbr(server->UserfeldTag);
        if (field >= 0) {
            for (int tag = 1; tag <= n_tag; ++tag) {
                const long nr = UserfieldAsLong(tag, field);
                // Each tag whose field holds a positive number is sent under that number, always
                // with status words (WithStatus -1). An unknown field name leaves the list empty.
                if (nr > 0) server->Tags.push_back(RemoteTag{tag, int32_t(nr), -1});
            }
        }
    } else {
        for (int tag = 1; tag <= n_tag; ++tag) {
            const int32_t lock = GetAndWaitTaktMutex();
            const Tags& t = tags[tag];
            // Only tags in either interval archive with a nonzero Fkt qualify. The remote number
            // is the tag plus the offset, so tag 5 with TAGOffset 1000 becomes 1005.
            const bool archived = t.Arch[ARCH_INTERVAL] != 0 || t.Arch[ARCH_INTERVAL_IST] != 0;
            if (archived && t.Fkt != 0) {
                const bool with_status =
                    t.Arch[ARCH_INTERVAL] == ARCH_WITH_STATUS || t.Arch[ARCH_INTERVAL_IST] == ARCH_WITH_STATUS;
                server->Tags.push_back(RemoteTag{tag, int32_t(tag + server->TAGOffset), with_status ? -1 : 0});
            }
            ReleaseTaktMutex(lock);
        }
    }
    server->NTags = int32_t(server->Tags.size());
    // NStatusTags counts the entries with nonzero WithStatus, the ones Numbers keeps when
    // status_only is set.
    server->NStatusTags = int32_t(
        std::count_if(server->Tags.begin(), server->Tags.end(), [](const RemoteTag& t) { return t.WithStatus != 0; }));
    return server->NTags;
}

int WriteArchivRemoteTags(ArcState* state, const ArcSettings& settings, RemoteServer* server, bool one_off,
                          double end_local, const VelmoSystem* sys, const Tags* tags) {
    // A server with no tags, or a system with no interval, sends nothing and reports 0.
    if (server->NTags <= 0) return 0;
    const int inter = sys->inter;
    if (inter <= 0) return 0;

    int64_t start_local = 0;
    int64_t stop_local = 0;
    // One-off mode takes the fixed range. Cyclic mode goes back Delta seconds from end_local and,
    // once LastDate is set, starts no earlier than the slot after it, so rows already taken are
    // not sent twice.
    if (one_off) {
        start_local = Trim(inter, server->FromDate);
        stop_local = Trim(inter, server->ToDate);
    } else {
        stop_local = Seconds(end_local);
        start_local = Trim(inter, Jul(stop_local - settings.Delta));
        if (server->LastDate > 0)
            start_local = std::max(start_local, Trim(inter, server->LastDate + double(inter) / kDay));
    }
    // An empty range, as when LastDate already reached end_local, is not an error.
    if (start_local > stop_local) return 0;

    // The limits are local time up to here; the archive is read in UTC seconds.
    const int64_t start = Seconds(QXTimeToUTC(Jul(start_local)));
    const int64_t stop = Seconds(QXTimeToUTC(Jul(stop_local)));
    // Both ends count: start 0, stop 3600 and interval 900 give (3600+899)/900+1 = 5 slots, which
    // with a block of 10 is one block.
    const int64_t slots = (stop - start + inter - 1) / inter + 1;
    const int block = settings.AnzIntervall > 0 ? settings.AnzIntervall : kDefaultBlock;
    const int64_t blocks = (slots + block - 1) / block;
    // U+FFFD in UTF-8; the literal is split so that the escape ends before 'e'.
    writeMsg(&rMsq, PMS_INFO, 0,
             "Blockgroe\xEF\xBF\xBD"
             "e %d, BlockAnzahl: %d, Anzahl Werte %d ",
             block, int(blocks), int(slots));
    const Stamp from(Jul(start));
    const Stamp to(Jul(stop));
    writeMsg(&rMsq, PMS_INFO, 0, "von " QX_STAMP_FMT " bis " QX_STAMP_FMT " \n", QX_STAMP_ARGS(from),
             QX_STAMP_ARGS(to));

    const std::vector<int32_t> local = Numbers(*server, &RemoteTag::LocalTag, false);
    const std::vector<int32_t> remote = Numbers(*server, &RemoteTag::RemoteNr, false);
    const std::vector<int32_t> local_status = Numbers(*server, &RemoteTag::LocalTag, true);
    const std::vector<int32_t> remote_status = Numbers(*server, &RemoteTag::RemoteNr, true);
    const int n = int(local.size());
    const int n_status = int(local_status.size());
    double* values = nullptr;
    uint32_t* status = nullptr;
    std::vector<double> ist;
    std::vector<uint32_t> ist_status;
    int errors = 0;
    int successes = 0;
    int& sock = state->SocketOf(*server);

    int64_t block_start = start;
    for (int64_t b = 0; b < blocks; ++b) {
        // A block reads from block_start up to block intervals later, or to stop, and the next
        // block starts one interval after that. With block 10 and interval 900, a block at 0 reads
        // to 9000 and the next starts at 9900.
        const int64_t block_end = std::min(Trim(inter, Jul(block_start + int64_t(block) * inter)), stop);
        const int64_t next_start = block_end + inter;
        int32_t rows = 0;
        // values holds n doubles per row, in the order of local; row r belongs to block_start plus
        // r intervals.
        ReadArchivUTC(Jul(block_start), Jul(block_end), sys, tags, n, local.data(), &rows, &values);
        writeMsg(&rMsq, PMS_INFO, 0, "Archiv-Werte: %d;  Archiv-TAGs: %d", rows, n);
        // A block without rows moves on without logging in.
        if (rows <= 0 || values == nullptr) {
            block_start = next_start;
            continue;
        }
        // Login happens only when there is something to send. A sock below 1 means no connection
        // yet, and a failed login ends this server's cycle.
        if (sock < 1 && ServerAnmeldung(server, &sock) <= 0) {
            writeMsg(&rMsq, PMS_WARNING, 0, "Zyklische Serveranmeldung (%s) nicht erfolgt", server->Host);
            errors |= kBitLoginArchiv;
            break;
        }

        // Kept so that a failed status transfer can put LastDate back to where it stood before
        // this block.
        const double last_date_before = server->LastDate;
        bool last_ok = false;
        int64_t last_row = block_start;
        for (int32_t r = 0; r < rows; ++r) {
            last_row = block_start + int64_t(r) * inter;
            const int rc =
                ServerWriteArchiv(n, remote.data(), values + size_t(r) * size_t(n), &sock, inter, Jul(last_row));
            if (rc < 0) {
                writeMsg(&rMsq, PMS_WARNING, 0, "Archiv-Werte nicht geschrieben");
                errors |= kBitArchiv;
                last_ok = false;
                break;
            }
            successes |= kBitArchiv;
            last_ok = true;
            // Every tenth row the progress is saved in cyclic mode, so a later failure resends
            // only the rows after the last save.
            if ((r + 1) % 10 == 0) {
                const double row_local = QXUTCToTime(Jul(last_row));
                if (!one_off) StoreLastDate(*state, server, row_local);
                const Stamp at(row_local);
                writeMsg(&rMsq, PMS_OK, 0, "ARCHIV-CLIENT-OK   : nOk = %04X,  " QX_STAMP_FMT, successes,
                         QX_STAMP_ARGS(at));
            }
        }
        const Stamp sent_from(QXUTCToTime(Jul(block_start)));
        const Stamp sent_to(QXUTCToTime(Jul(last_row)));
        writeMsg(&rMsq, PMS_INFO, 0, "Send-Archiv von " QX_STAMP_FMT " bis " QX_STAMP_FMT, QX_STAMP_ARGS(sent_from),
                 QX_STAMP_ARGS(sent_to));
        // A row the server did not take ends this server's cycle: the rows
        // from the stored "LastDate" on go again next cycle.
        if (!last_ok) break;
        // The whole block was taken, so LastDate moves to its last row in local time.
        if (!one_off) StoreLastDate(*state, server, QXUTCToTime(Jul(last_row)));

        // Status words are read over the same block range, for the status tags only.
        if (settings.Status != 0 && n_status > 0) {
            int32_t status_rows = 0;
            ReadArchivStatusUTC(Jul(block_start), Jul(block_end), sys, tags, n_status, local_status.data(),
                                &status_rows, &status);
            ux_print_moni("Status-Werte= %d Status-TAGs = %d\n", status_rows, n_status);
            int64_t last_status = block_start;
            bool status_ok = true;
            // The loop also ends when the read gave no buffer.
            for (int32_t r = 0; r < status_rows && status != nullptr; ++r) {
                last_status = block_start + int64_t(r) * inter;
                const int rc =
                    ServerWriteArchivStatus(n_status, remote_status.data(), status + size_t(r) * size_t(n_status),
                                            &sock, inter, Jul(last_status));
                if (rc < 0) {
                    ux_print_moni("Status-Werte nicht geschrieben \n");
                    errors |= kBitArchivStatus;
                    status_ok = false;
                    break;
                }
                successes |= kBitArchivStatus;
            }
            const Stamp status_to(QXUTCToTime(Jul(last_status)));
            writeMsg(&rMsq, PMS_INFO, 0, "Send-Status von " QX_STAMP_FMT " bis " QX_STAMP_FMT, QX_STAMP_ARGS(sent_from),
                     QX_STAMP_ARGS(status_to));
            // Status words the server did not take would never come again once
            // "LastDate" has passed their block: it goes back to where it stood
            // before the block, and the block is sent again next cycle.
            if (!status_ok && !one_off) {
                StoreLastDate(*state, server, last_date_before);
                break;
            }
        }

        // In cyclic mode current values go out after each block, so a transfer of three blocks
        // sends them three times.
        if (settings.Ist != 0 && !one_off) {
            TakeCurrentValues(*server, tags, &ist, &ist_status);
            const double now = NowUTC();
            if (ServerWriteIst(n, remote.data(), ist.data(), &sock, inter, now) < 0) {
                writeMsg(&rMsq, PMS_WARNING, 0, "Ist-Werte nicht geschrieben");
                errors |= kBitIst;
            } else {
                writeMsg(&rMsq, PMS_INFO, 0, "Ist-Werte geschrieben");
                successes |= kBitIst;
            }
            if (ServerWriteStatus(n, remote.data(), ist_status.data(), &sock, inter, now) < 0) {
                writeMsg(&rMsq, PMS_WARNING, 0, "Ist-Status nicht geschrieben");
                errors |= kBitIstStatus;
            } else {
                writeMsg(&rMsq, PMS_INFO, 0, "Ist-Status geschrieben");
                successes |= kBitIstStatus;
            }
        }
        block_start = next_start;
    }
    // The buffers filled by the archive reads are released once, here, after the last block.
    std::free(values);
    std::free(status);
    return Result(errors, successes);
}

int WriteIstRemoteTags(ArcState* state, RemoteServer* server, const VelmoSystem* sys, const Tags* tags) {
    if (server->NTags <= 0) return 0;
    std::vector<double> ist;
    std::vector<uint32_t> ist_status;
    // The values are taken before the login, so they show the moment of the call.
    TakeCurrentValues(*server, tags, &ist, &ist_status);
    const double now = NowUTC();
    int errors = 0;
    int successes = 0;
    int& sock = state->SocketOf(*server);
    // As in the archive path, a missing connection is made here. On failure only kBitLoginIst is
    // reported, giving -0x40.
    if (sock < 1 && ServerAnmeldung(server, &sock) <= 0) {
        writeMsg(&rMsq, PMS_WARNING, 0, "Serveranmeldung (%s) fuer Istwerte nicht erfolgt", server->Host);
        errors |= kBitLoginIst;
        return Result(errors, successes);
    }
    const std::vector<int32_t> remote = Numbers(*server, &RemoteTag::RemoteNr, false);
    const int n = int(remote.size());
    if (ServerWriteIst(n, remote.data(), ist.data(), &sock, sys->inter, now) < 0) {
        writeMsg(&rMsq, PMS_WARNING, 0, "Ist-Werte2 nicht geschrieben");
        errors |= kBitIst2;
    } else {
        writeMsg(&rMsq, PMS_INFO, 0, "Ist-Werte2 geschrieben");
        successes |= kBitIst2;
    }
    if (ServerWriteStatus(n, remote.data(), ist_status.data(), &sock, sys->inter, now) < 0) {
        writeMsg(&rMsq, PMS_WARNING, 0, "Ist-Status2 nicht geschrieben");
        errors |= kBitIstStatus2;
    } else {
        writeMsg(&rMsq, PMS_INFO, 0, "Ist-Status2 geschrieben");
        successes |= kBitIstStatus2;
    }
    // LastTimeIst moves even when a send failed, so DoArchiv's next current-values pass waits
    // until a newer slot than this one.
    state->LastTimeIst = TrimTime(sys->inter, QXUTCToTime(now));
    return Result(errors, successes);
}

int DoArchiv(ArcState* state, const VelmoSystem* sys, const Tags* tags) {
    ArcConfig config;
    // The file is reread every cycle, so edited settings and servers apply from the next cycle on;
    // its Wait reaches the main loop through state->wait.
    ReadKonfi(state->ini_file, sys->inter, &config);
    state->wait = config.settings.Wait;
    // A server taken out of the file keeps no connection open.
    for (auto it = state->sockets.begin(); it != state->sockets.end();) {
        const bool configured = std::any_of(config.servers.begin(), config.servers.end(),
                                            [&](const RemoteServer& s) { return it->first == s.Name; });
        if (configured) {
            ++it;
            continue;
        }
        if (it->second != -1) QX_CleanupSocket(&it->second);
        it = state->sockets.erase(it);
    }
    if (config.servers.empty()) return 0;
    const ArcSettings& settings = config.settings;
    const int inter = sys->inter;

    int errors = 0;
    int successes = 0;
    // Merges each server's result: one returning 0x04 and another -0x80 give errors 0x80 and
    // successes 0x04, so the cycle reports -0x80.
    auto combine = [&](int rc) {
        if (rc < 0) errors |= -rc;
        else successes |= rc;
    };

    // One-off mode sends every server the same range and never stores LastDate; end_local is
    // unused there.
    if (state->one_off) {
        for (RemoteServer& server : config.servers) {
            FillRemoteTags(&server, sys, tags);
            server.FromDate = state->from;
            server.ToDate = state->to;
            combine(WriteArchivRemoteTags(state, settings, &server, true, 0, sys, tags));
        }
        return Result(errors, successes);
    }

    // The newest archive time is converted from UTC to local below. When there is none (NaN), the
    // cycle sends nothing.
    const double newest = GetTimeLastArchiv();
    if (IsNan(newest) != 0 || inter <= 0) {
        ux_print_moni("Kein Archivzeitpunkt festgelegt!!\n");
        return Result(errors, successes);
    }
    // The newest slot to send lags lArchivFaktor intervals behind the newest archive slot; factor
    // 2 at 900 seconds moves it back 1800 seconds.
    const int64_t a = Trim(inter, Jul(Trim(inter, QXUTCToTime(newest)) - state->lArchivFaktor * int64_t(inter)));
    const double a_local = Jul(a);

    if (settings.Zyklus != 0) {
        for (RemoteServer& server : config.servers) {
            int64_t s = a - settings.Delta;
            // A LastDate beyond a, as after raising the archive factor, is pulled back to a in
            // both file and memory; otherwise it raises the start s.
            if (server.LastDate > 0.001) {
                const int64_t l = Trim(inter, server.LastDate);
                if (l > a) StoreLastDate(*state, &server, a_local);
                else if (s < l) s = l;
            }
            if (state->debug)
                ux_print_moni(
                    "Server %s: ab "
                    "%f"
                    "\n",
                    server.Name, Jul(s));
            // Archive rows go out only when s lies before a; otherwise the server gets at most
            // current values.
            if (s < a) {
                FillRemoteTags(&server, sys, tags);
                combine(WriteArchivRemoteTags(state, settings, &server, false, a_local, sys, tags));
            } else if (settings.Ist != 0) {
                FillRemoteTags(&server, sys, tags);
                combine(WriteIstRemoteTags(state, &server, sys, tags));
            }
        }
    } else if (settings.Ist != 0) {
        // Decided once for all servers: the first transfer moves LastTimeIst.
        const bool due = Seconds(state->LastTimeIst) < a;
        for (RemoteServer& server : config.servers) {
            if (!due) break;
            FillRemoteTags(&server, sys, tags);
            combine(WriteIstRemoteTags(state, &server, sys, tags));
        }
    }
    return Result(errors, successes);
}
