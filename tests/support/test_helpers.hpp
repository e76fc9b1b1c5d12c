// Small fixtures shared by the tests: the text of the exception a call raises, a log
// receiver that keeps what it is given, and a profile read with the profile limits.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/foundation/log.hpp"
#include "core/foundation/option_list.hpp"

namespace quor::test {

// The text of the E that fn raises, or "<no error>" when it returns normally.
template <typename E = std::exception>
std::string error_of(const std::function<void()>& fn)
{
    try
    {
        fn();
    }
    catch (const E& e)
    {
        return e.what();
    }
    return "<no error>";
}

// Keeps every log line of the thread it is installed on (through Log::Context).
struct CollectingLog : LogReceiver
{
    void log(const std::string& line) override { lines.push_back(line); }
    std::string text() const
    {
        std::string all;
        for (const std::string& l : lines)
            all += l;
        return all;
    }
    std::vector<std::string> lines;
};

inline OptionList read_profile(const std::string& text)
{
    OptionList::Limits limits = OptionList::profile_limits();
    OptionList list;
    list.parse_from_config(text, &limits);
    list.update_map();
    return list;
}

} // namespace quor::test
