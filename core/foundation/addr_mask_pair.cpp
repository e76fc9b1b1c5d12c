// Reading an address with its netmask from option text.
#include "core/foundation/addr_mask_pair.hpp"

#include "core/foundation/number.hpp"

namespace quor::IP {

namespace {

// Parses an address and optional netmask from one or two texts. Each public factory hands a
// StringPair to parse inside a try block, and error rewraps whatever standard exception comes out,
// adding the title and the input. This helper tells a prefix length from a mask written as an
// address; it is true for an empty string, which parse rules out beforehand.
bool all_digits(const std::string& s) noexcept
{
    for (const char c : s)
        if (c < '0' || c > '9')
            return false;
    return true;
}

// Plain splitting at every "/": no trimming, no quoting, empty terms kept.
AddrMaskPair::StringPair split(const std::string& text)
{
    AddrMaskPair::StringPair pair;
    std::size_t start = 0;
    for (;;)
    {
        const std::size_t slash = text.find('/', start);
        if (slash == std::string::npos)
        {
            pair.push_back(text.substr(start));
            return pair;
        }
        pair.push_back(text.substr(start, slash - start));
        start = slash + 1;
    }
}

AddrMaskPair parse(const AddrMaskPair::StringPair& pair, Title title)
{
    if (pair.size() != 1 && pair.size() != 2)
        throw AddrMaskPair::addr_pair_mask_parse_error("only one or two address terms allowed");
    AddrMaskPair ret;
    ret.addr = Addr::from_string(pair[0], title);
    // A missing mask and an empty one are treated alike: the netmask then depends only on the
    // address version.
    if (pair.size() == 2 && !pair[1].empty())
    {
        const std::string& mask = pair[1];
        if (all_digits(mask))
        {
            // Checked for overflow: "/4294967320" must not wrap into "/24".
            const unsigned int prefix_len = parse_number_throw<unsigned int>(mask, "prefix length");
            // A bare number does not say which IP version it belongs to, so the address must be
            // parsed first.
            ret.netmask = Addr::netmask_from_prefix_len(ret.addr.version(), prefix_len);
        }
        else
            ret.netmask = Addr::from_string(mask);
        // Only to refuse a non-contiguous mask.
        (void)ret.netmask.prefix_len();
    }
    else
    {
        ret.netmask = Addr::from_zero_complement(ret.addr.version());
    }
    // A mask written as an address brings its own version, which may differ from that of the
    // address.
    ret.addr.verify_version_consistency(ret.netmask);
    return ret;
}

} // namespace

void AddrMaskPair::StringPair::push_back(const std::string& term)
{
    if (size_ >= 2)
        throw addr_pair_string_error();
    data_[size_++] = term;
}

const std::string& AddrMaskPair::StringPair::operator[](std::size_t i) const
{
    // The bound is the number of terms stored, not the array length, so index 1 of a one-term pair
    // throws instead of yielding an empty string.
    if (i >= size_)
        throw addr_pair_string_error();
    return data_[i];
}

std::string AddrMaskPair::StringPair::render() const
{
    switch (size_)
    {
    case 1: return data_[0];
    case 2: return data_[0] + "/" + data_[1];
    default: return std::string();
    }
}

AddrMaskPair AddrMaskPair::from_string(const std::string& text, Title title)
{
    try
    {
        return parse(split(text), title);
    }
    catch (const std::exception& e)
    {
        error(e, text, title);
    }
}

AddrMaskPair AddrMaskPair::from_string(const std::string& text1, const std::string& text2, Title title)
{
    try
    {
        // Only this form splits text1 at "/"; with a mask text present, text1 is taken whole as
        // the address.
        if (text2.empty())
            return parse(split(text1), title);
        return parse(StringPair(text1, text2), title);
    }
    catch (const std::exception& e)
    {
        error(e, StringPair(text1, text2).render(), title);
    }
}

AddrMaskPair AddrMaskPair::from_string_impl(const StringPair& pair, Title title)
{
    try
    {
        return parse(pair, title);
    }
    catch (const std::exception& e)
    {
        error(e, pair.render(), title);
    }
}

void AddrMaskPair::error(const std::exception& e, const std::string& text, Title title)
{
    // Errors raised by parse itself are wrapped too, so their text appears after the last " : ".
    throw addr_pair_mask_parse_error(std::string("AddrMaskPair parse error '") + title.c_str() + "': " + text + " : "
                                     + e.what());
}

} // namespace quor::IP
