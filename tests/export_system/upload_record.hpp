// Reads what the recording upload script (tools/upload/qx_upload_record.sh)
// wrote: one entry per call with its arguments verbatim.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace qx_test {

using UploadCall = std::vector<std::string>;

// The complete calls recorded so far (none when the file does not exist); a
// call still being written is left out.
inline std::vector<UploadCall> ReadUploadCalls(const std::filesystem::path& record) {
    std::ifstream in(record, std::ios::binary);
    std::vector<UploadCall> calls;
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("call ", 0) != 0) continue;
        const size_t count = std::stoul(line.substr(5));
        UploadCall call;
        while (call.size() < count && std::getline(in, line)) call.push_back(line);
        if (call.size() == count) calls.push_back(call);
    }
    return calls;
}

// The recording script copied to the given path (made executable), so a test
// can also give it an awkward name.
inline void InstallRecordScript(const std::filesystem::path& destination) {
    std::filesystem::create_directories(destination.parent_path());
    std::filesystem::copy_file(QX_UPLOAD_RECORD_SCRIPT, destination, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(destination, std::filesystem::perms::owner_all);
}

}  // namespace qx_test
