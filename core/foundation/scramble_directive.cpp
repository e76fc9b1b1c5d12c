// The "scramble" directive reader.

#include "core/foundation/scramble_directive.hpp"

namespace quor {

ScrambleMethod scramble_method_from_string(std::string_view word)
{
    if (word == "xormask")
        return SCRAMBLE_XORMASK;
    if (word == "xorptrpos")
        return SCRAMBLE_XORPTRPOS;
    if (word == "reverse")
        return SCRAMBLE_REVERSE;
    if (word == "obfuscate")
        return SCRAMBLE_OBFUSCATE;
    return SCRAMBLE_NONE;
}

Scramble read_scramble_directive(const OptionList& options)
{
    constexpr std::size_t MAX_METHOD = 100;
    constexpr std::size_t MAX_KEY = 255;

    Scramble s;
    const OptionList::IndexList* idx = options.get_index_ptr("scramble");
    // An index position beyond the end of the list counts as no directive. Later "scramble"
    // options are ignored, because only the front position is read.
    if (!idx || idx->empty() || idx->front() >= options.size())
        return s;
    const Option& opt = options[idx->front()];
    opt.touch();

    // The count includes the directive name, so 2 means name and method.
    opt.min_args(2);
    opt.validate_arg(1, MAX_METHOD);
    // An unknown word raises no error here; it leaves the method at SCRAMBLE_NONE.
    const ScrambleMethod method = scramble_method_from_string(opt.ref(1));
    s.method = method;
    // The other methods keep an empty key and length 0. For example, "scramble xormask abc" stores
    // the key "abc" with key_length 3.
    if (method == SCRAMBLE_XORMASK || method == SCRAMBLE_OBFUSCATE)
    {
        opt.min_args(3);
        opt.validate_arg(2, MAX_KEY);
        // The key position is taken modulo the key length on every packet.
        if (opt.ref(2).empty())
            throw option_error(opt.err_ref() + " key must not be empty");
        s.key = opt.ref(2);
        s.key_length = s.key.size();
    }
    return s;
}

} // namespace quor
