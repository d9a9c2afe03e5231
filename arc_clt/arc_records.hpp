// The archive client's own records: one remote server as its INI section
// describes it, and one entry of a server's tag list.
#pragma once

#include <cstdint>
#include <vector>

struct RemoteTag {
    int32_t LocalTag = 0;    // index in the tag table
    int32_t RemoteNr = 0;    // the server's tag number
    int32_t WithStatus = 0;  // -1: the tag's status words are sent too
};

struct RemoteServer {
    char Name[64] = {};  // the section name
    char UserfeldTag[64] = {};
    char Host[32] = {};
    int32_t Port = 0;
    char User[64] = {};
    char Password[64] = {};
    int32_t NTags = 0;
    int32_t NStatusTags = 0;
    std::vector<RemoteTag> Tags;  // built per cycle
    double FromDate = 0;          // one-off range, local days
    double ToDate = 0;
    double LastDate = 0;  // local days of the last slot the server took
    int32_t TAGOffset = -1;
};
