// One forwarding cycle of the archive client: the tag list of each server,
// the archive slots newer than the server's "LastDate" in blocks, their status
// words, and the current values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "arc_config.hpp"
#include "arc_records.hpp"
#include "qx.h"

// Result bits of a cycle (success word and error word alike).
inline constexpr int kBitIst2 = 0x01;  // current values, current-values pass
inline constexpr int kBitIstStatus2 = 0x02;
inline constexpr int kBitArchiv = 0x04;
inline constexpr int kBitArchivStatus = 0x08;
inline constexpr int kBitIst = 0x10;  // current values after a block
inline constexpr int kBitIstStatus = 0x20;
inline constexpr int kBitLoginIst = 0x40;  // error word only
inline constexpr int kBitLoginArchiv = 0x80;

// What survives a cycle in the program.
struct ArcState {
    std::string ini_file;
    // One connection per server section: a socket logged in to one server
    // must never carry another server's values.
    std::map<std::string, int> sockets;
    long lArchivFaktor = 0;
    double LastTimeIst = 0;  // local days, rounded down to the interval
    bool one_off = false;
    double from = 0;  // one-off range, local days
    double to = 0;
    bool debug = false;
    int wait = kDefaultWait;  // "Wait" of the last cycle

    // The server's socket, -1 until its first login.
    int& SocketOf(const RemoteServer& server) { return sockets.try_emplace(server.Name, -1).first->second; }
    // Closes every connection (QX_CleanupSocket on each).
    void CloseAll();
};

// Builds the server's tag list: by the user field named in "UserfeldTAG"
// (TAGOffset below 0) or by the archived tags numbered with the offset.
// Returns NTags.
int FillRemoteTags(RemoteServer* server, const VelmoSystem* sys, const Tags* tags);

// One cycle: the cycle result (negated error word, else success word).
int DoArchiv(ArcState* state, const VelmoSystem* sys, const Tags* tags);

// Archive forwarding to one server.  end_local is the newest slot to send
// (cyclic mode); the one-off mode takes the server's FromDate and ToDate.
int WriteArchivRemoteTags(ArcState* state, const ArcSettings& settings, RemoteServer* server, bool one_off,
                          double end_local, const VelmoSystem* sys, const Tags* tags);

// Current values and status words of the listed tags.
int WriteIstRemoteTags(ArcState* state, RemoteServer* server, const VelmoSystem* sys, const Tags* tags);

// Local days as "%f", the form "LastDate" is written in.
std::string FormatLastDate(double local_days);
