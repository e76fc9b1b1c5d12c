// Reading "mssfix" and "mssfix-ctrl".
#include "core/protocol/mss_parms.hpp"

#include "core/foundation/log.hpp"

namespace quor {

namespace {

// Decimal digits only (no sign, no space), at most 16 of them, leading zeros allowed;
// any number above the range is out of range however many digits it has.
bool parse_mssfix(const std::string& arg, std::uint32_t& value)
{
    if (arg.empty() || arg.size() > MSSParms::MAX_ARG_LENGTH)
        return false;
    std::uint64_t v = 0;
    for (const char c : arg)
    {
        if (c < '0' || c > '9')
            return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0'); // 16 digits fit in 64 bits
    }
    if (v < MSSParms::MSSFIX_MIN || v > MSSParms::MSSFIX_MAX)
        return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

} // namespace

void MSSParms::parse(const OptionList& opt, bool lenient)
{
    const Option* o = opt.get_ptr("mssfix");
    if (!o)
        return;
    o->validate_arg(1, MAX_ARG_LENGTH);
    if (o->size() < 2)
    {
        if (!lenient)
            throw option_error("mssfix must have a value");
        QUOR_LOG("Missing mssfix value, mssfix functionality disabled");
        return;
    }

    const std::string& arg = o->ref(1);
    std::uint32_t value = 0;
    if (parse_mssfix(arg, value))
        mssfix = value;
    else if (!lenient)
        throw option_error("mssfix: parse/range issue");
    else if (arg != "0")
        QUOR_LOG("Invalid mssfix value " << arg << ", mssfix functionality disabled");

    mtu = o->get_optional(2, MAX_ARG_LENGTH) == "mtu";
}

MSSCtrlParms::MSSCtrlParms(const OptionList& opt)
{
    if (const Option* o = opt.get_ptr("mssfix-ctrl"))
        mssfix_ctrl = o->get_num<std::uint32_t>(1, MSSFIX_CTRL_DEFAULT, MSSFIX_CTRL_MIN, MSSFIX_CTRL_MAX);
}

} // namespace quor
