// The "mssfix" and "mssfix-ctrl" settings of a profile: the value the MSS clamp works
// to, and the payload limit of control-channel stream buffers.
#pragma once

#include <cstdint>

#include "core/foundation/option_list.hpp"

namespace quor {

struct MSSParms
{
    static constexpr std::uint32_t MSSFIX_MIN = 576;
    static constexpr std::uint32_t MSSFIX_MAX = 65535;
    static constexpr std::size_t MAX_ARG_LENGTH = 16;

    // Reads "mssfix". Strictly, a missing or invalid value is an option_error; leniently
    // (as the protocol settings read it) it is logged and clamping stays off.
    void parse(const OptionList& opt, bool lenient);

    std::uint32_t mssfix = 0; // 0: clamping off
    bool mtu = false;         // the transport's own headers count against the value
};

struct MSSCtrlParms
{
    static constexpr std::uint32_t MSSFIX_CTRL_DEFAULT = 1250;
    static constexpr std::uint32_t MSSFIX_CTRL_MIN = 256;
    static constexpr std::uint32_t MSSFIX_CTRL_MAX = 65535;

    explicit MSSCtrlParms(const OptionList& opt);

    std::uint32_t mssfix_ctrl = MSSFIX_CTRL_DEFAULT;
};

} // namespace quor
