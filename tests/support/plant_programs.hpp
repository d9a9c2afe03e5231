// The programs of the example plant and the peers beside it, by name, as the
// build hands them to a test: only for a test that lists all of them among its
// programs (the path macros come from its qx_add_test PROGRAMS).
#pragma once

#include <map>
#include <string>

namespace qx_test {

inline std::map<std::string, std::string> PlantPrograms() {
    return {
        {"qx_ctrl", QX_PROGRAM_QX_CTRL},
        {"qx_datasrv", QX_PROGRAM_QX_DATASRV},
        {"qx_calc", QX_PROGRAM_QX_CALC},
        {"qx_lnk_MBus", QX_PROGRAM_QX_LNK_MBUS},
        {"qx_iot2000_io", QX_PROGRAM_QX_IOT2000_IO},
        {"qx_iot2000_in", QX_PROGRAM_QX_IOT2000_IN},
        {"qx_arc_clt", QX_PROGRAM_QX_ARC_CLT},
        {"qx_lnk_BROL_ENERGIE", QX_PROGRAM_QX_LNK_BROL_ENERGIE},
        {"qx_mbus_sim", QX_PROGRAM_QX_MBUS_SIM},
        {"qx_fake_sysfs", QX_PROGRAM_QX_FAKE_SYSFS},
        {"qx_arcsrv", QX_PROGRAM_QX_ARCSRV},
        {"qx_inspect", QX_PROGRAM_QX_INSPECT},
    };
}

}  // namespace qx_test
