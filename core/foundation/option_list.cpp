// The option list: readers, index, lookups, copies between lists and log renderings.

#include "core/foundation/option_list.hpp"

#include <algorithm>
#include <sstream>

#include "core/foundation/log.hpp"
#include "core/foundation/number.hpp"
#include "core/foundation/string.hpp"

namespace quor {

namespace {

// Turns profile text, metadata comments, key/value settings and pushed lists into options, then
// looks them up, copies them between lists and renders them. Each reader builds an option, charges
// it to the limits if there are any and appends it. Appending does not index: lookups go through
// map_, so update_map must run after a reader or an extend call before the new options can be
// found. The two static builders do that themselves, and add_item indexes its own entry. Lookups
// and copies mark the source option as touched, which is what the unused-option report relies on.
[[noreturn]] void line_too_long(std::size_t line_num)
{
    std::ostringstream os;
    os << "line " << line_num << " is too long";
    throw option_error(os.str());
}

// An opening tag is a first token like <ca>: at least 3 bytes, not a closing tag.
bool is_open_tag(const std::string& s)
{
    return s.size() >= 3 && s.front() == '<' && s[1] != '/' && s.back() == '>';
}

// The line closes the block exactly: "</" + name + ">", nothing around it.
bool is_close_tag(std::string_view line, std::string_view name)
{
    // The length test comes first so that a longer line cannot match by its ends alone: for "ca"
    // the line must be exactly 5 bytes, "</ca>".
    return line.size() >= 4 && line.size() == name.size() + 3 && line.substr(0, 2) == "</" && line.back() == '>'
           && line.substr(2, name.size()) == name;
}

// Callers run this before push_back, so an option whose name is too long throws without entering
// the list. A null lim skips both steps.
void charge_and_check(OptionList::Limits* lim, const Option& opt)
{
    if (lim)
    {
        lim->charge_option();
        lim->check_directive(opt);
    }
}

// An inline block's content: each line followed by a line feed.
void append_block_line(Option& block, std::string_view line)
{
    // Word 1 must already exist; the readers create the block with its name and an empty content
    // string.
    std::string& content = block.ref(1);
    content.append(line);
    content += '\n';
}

// Ends an inline block: charged like any option, then added to the list.
void close_block(OptionList& list, OptionList::Limits* lim, Option& block)
{
    // The block counts as one option, however many lines it holds. Resetting it afterwards leaves
    // no moved-from words behind for the next block.
    charge_and_check(lim, block);
    list.push_back(std::move(block));
    block = Option();
}

} // namespace

void OptionList::Limits::check_directive(const Option& opt) const
{
    // Only word 0 is checked, and a maximum of 0 turns the check off. An option with no words
    // passes.
    opt.validate_arg(0, max_directive_length_);
}

// ---- profile text

bool OptionList::ignore_line(std::string_view line)
{
    for (const char c : line)
    {
        if (Split::is_space(c))
            continue;
        // The first character that is not a space decides, so "  # note" is ignored while "dev tun
        // # note" is left to the lexer.
        return c == '#' || c == ';';
    }
    return true;
}

Option OptionList::parse_option_from_line(std::string_view line, Limits* lim)
{
    Option opt;
    Split::by_space_void<Option, LexComment, Limits>(opt, line, lim);
    return opt;
}

void OptionList::parse_from_config(std::string_view str, Limits* lim)
{
    // The whole text is charged before any line is read.
    if (lim)
        lim->add_string(str);
    SplitLinesType in(str, lim ? lim->max_line_length() : 0);
    std::size_t line_num = 0;
    bool in_block = false;
    Option block;
    while (in(true))
    {
        ++line_num;
        if (in.line_overflow())
            line_too_long(line_num);
        const std::string_view line = in.line_ref();
        // This comes before the comment test, so blank lines and lines starting with '#' inside a
        // block are kept as content.
        if (in_block)
        {
            if (is_close_tag(line, block.ref(0)))
            {
                close_block(*this, lim, block);
                in_block = false;
            }
            else
                append_block_line(block, line);
            continue;
        }
        if (ignore_line(line))
            continue;
        Option opt = parse_option_from_line(line, lim);
        if (opt.empty())
            continue;
        if (is_open_tag(opt.ref(0)))
        {
            // An opening tag must stand alone on its line, otherwise the extra words would be lost
            // when only the name is carried into the block.
            if (opt.size() > 1)
            {
                std::ostringstream os;
                os << "line " << line_num << ": option <" << opt.ref(0) << "> is followed by extraneous text";
                throw option_error(os.str());
            }
            const std::string& tag = opt.ref(0);
            // For "<ca>" this takes 2 characters from position 1 and gives the words "ca" and "".
            // Word 0 is later matched against the closing tag and word 1 collects the lines.
            block = Option(tag.substr(1, tag.size() - 2), std::string());
            in_block = true;
            continue;
        }
        charge_and_check(lim, opt);
        push_back(std::move(opt));
    }
    // An unclosed block has swallowed every line after its tag, so the text is refused rather than
    // read with those options missing.
    if (in_block)
        throw option_error("option <" + block.ref(0) + "> was not properly closed out");
}

void OptionList::parse_meta_from_config(std::string_view str, const std::string& tag, Limits* lim)
{
    const std::string prefix = tag + "_";
    SplitLinesType in(str, lim ? lim->max_line_length() : 0);
    std::size_t line_num = 0;
    bool in_block = false;
    Option block;
    while (in(true))
    {
        ++line_num;
        if (in.line_overflow())
            line_too_long(line_num);
        const std::string_view line = in.line_ref();
        // Metadata hides in profile comments, so only lines starting with "# " count. Others are
        // skipped even inside a block, and do not end it.
        if (line.size() < 2 || line[0] != '#' || line[1] != ' ')
            continue;
        const std::string_view meta = line.substr(2);
        if (in_block)
        {
            const std::string& name = block.ref(0);
            // The 5 is the length of "_STOP". With tag "META" and block "ca" the line must be
            // "META_ca_STOP", 5 + 2 + 5 = 12 characters.
            if (meta.size() == prefix.size() + name.size() + 5 && meta.starts_with(prefix)
                && meta.substr(prefix.size(), name.size()) == name && meta.ends_with("_STOP"))
            {
                close_block(*this, lim, block);
                in_block = false;
            }
            else
                append_block_line(block, meta);
            continue;
        }
        if (!meta.starts_with(prefix))
            continue;
        Option opt;
        Split::by_char_void<Option, NullLex, Limits>(opt, meta.substr(prefix.size()), '=', 0, 1, lim);
        const std::string& name = opt.ref(0);
        if (name.size() >= 6 && std::string_view(name).ends_with("_START"))
        {
            if (opt.size() > 1)
            {
                std::ostringstream os;
                os << "line " << line_num << ": meta option <" << name << "> is followed by extraneous text";
                throw option_error(os.str());
            }
            // Dropping the 6 characters of "_START" turns "ca_START" into "ca", the name that the
            // matching stop line must repeat.
            block = Option(name.substr(0, name.size() - 6), std::string());
            in_block = true;
            continue;
        }
        charge_and_check(lim, opt);
        push_back(std::move(opt));
    }
    if (in_block)
        throw option_error("meta option <" + block.ref(0) + "> was not properly closed out");
}

// ---- key/value settings

bool OptionList::KeyValue::singular_arg(std::string_view key)
{
    // True for a key with at least one capital and no lower-case letter: "USER_NAME" qualifies,
    // "Remote" and "123" do not. Such a key takes its whole value as one argument.
    bool upper = false;
    for (const char c : key)
    {
        if (c >= 'a' && c <= 'z')
            return false;
        if (c >= 'A' && c <= 'Z')
            upper = true;
    }
    return upper;
}

std::string OptionList::KeyValue::unescape(std::string_view value, bool& newline_present)
{
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i)
    {
        const char c = value[i];
        // Only a doubled backslash and \n are escapes. A backslash before another character, or at
        // the very end, is copied as it stands.
        if (c == '\\' && i + 1 < value.size())
        {
            const char next = value[i + 1];
            if (next == '\\')
            {
                out += '\\';
                // Skipping the second backslash keeps it from starting an escape of its own: two
                // backslashes and an n give one backslash and an n, not a line feed.
                ++i;
                continue;
            }
            if (next == 'n')
            {
                out += '\n';
                newline_present = true;
                ++i;
                continue;
            }
        }
        out += c;
    }
    return out;
}

Option OptionList::KeyValue::convert_to_option(Limits* lim) const
{
    bool newline_present = false;
    std::string unescaped = unescape(value, newline_present);
    Option opt;
    opt.push_back(key);
    // A value with a line feed must stay whole, as splitting at spaces would break up an inline
    // block. This case is taken first, so "NOARGS" under an all-capitals key is an ordinary
    // argument.
    if (newline_present || singular_arg(key))
        opt.push_back(std::move(unescaped));
    else if (unescaped != "NOARGS")
        Split::by_space_void<Option, StandardLex, Limits>(opt, unescaped, lim);
    return opt;
}

void OptionList::KeyValue::split_priority()
{
    // Only the last dot counts: "remote.2" becomes key "remote" with priority 2, and "a.1.2"
    // becomes "a.1" with priority 2.
    const std::size_t dot = key.rfind('.');
    if (dot == std::string::npos)
        return;
    const std::string_view suffix = std::string_view(key).substr(dot + 1);
    // A suffix that is not a number leaves the entry as it is.
    if (!suffix.empty() && parse_number(suffix, priority))
        key.resize(dot);
}

bool OptionList::KeyValue::compare(const Ptr& a, const Ptr& b)
{
    // Null entries sort first, and two nulls compare as equal, which std::sort needs for a
    // consistent order.
    if (!a || !b)
        return !a && b;
    const int c = a->key.compare(b->key);
    if (c != 0)
        return c < 0;
    return a->priority < b->priority;
}

void OptionList::KeyValueList::preprocess()
{
    // Priorities have to be split off before sorting. As plain text "remote.10" would come before
    // "remote.2"; as numbers, 2 comes before 10.
    for (auto& kv : *this)
        if (kv)
            kv->split_priority();
    sort();
}

void OptionList::KeyValueList::sort()
{
    // std::sort is not stable, so entries with the same key and priority may end up in either
    // order.
    std::sort(begin(), end(), KeyValue::compare);
}

void OptionList::parse_from_key_value_list(const KeyValueList& list, Limits* lim)
{
    // Options are appended in list order, so a caller that relies on priorities runs preprocess
    // first. Null entries are skipped without a charge.
    for (const auto& kv : list)
    {
        if (!kv)
            continue;
        if (lim)
            lim->charge_bytes(kv->combined_length());
        Option opt = kv->convert_to_option(lim);
        charge_and_check(lim, opt);
        push_back(std::move(opt));
    }
}

// ---- pushed lists

void OptionList::parse_from_csv(std::string_view str, Limits* lim)
{
    if (lim)
        lim->add_string(str);
    std::vector<std::string> terms;
    Split::by_char_void<std::vector<std::string>, StandardLex, Limits>(terms, str, ',', 0,
                                                                       std::numeric_limits<std::size_t>::max(), lim);
    // Commas separate options and spaces separate the words within one. A term that yields no
    // words is dropped before it is charged.
    for (const auto& term : terms)
    {
        Option opt;
        Split::by_space_void<Option, StandardLex, Limits>(opt, term, lim);
        if (opt.empty())
            continue;
        charge_and_check(lim, opt);
        push_back(std::move(opt));
    }
}

OptionList::Ptr OptionList::parse_from_config_static_ptr(std::string_view str, Limits* lim)
{
    Ptr list(new OptionList());
    list->parse_from_config(str, lim);
    // Without this step the options would be in the list but get_ptr would not find them.
    list->update_map();
    return list;
}

OptionList OptionList::parse_from_csv_static(std::string_view str, Limits* lim)
{
    OptionList list;
    list.parse_from_csv(str, lim);
    list.update_map();
    return list;
}

// ---- index and lookups

void OptionList::update_map()
{
    // Rebuilt from nothing, so calling it again adds no duplicates. Positions are stored in
    // ascending order, which makes the last entry for a name its latest occurrence.
    map_.clear();
    for (std::size_t i = 0; i < size(); ++i)
    {
        const Option& opt = (*this)[i];
        if (!opt.empty())
            map_[opt.ref(0)].push_back(static_cast<unsigned int>(i));
    }
}

void OptionList::clear()
{
    std::vector<Option>::clear();
    // The positions refer to the elements just removed, so both must be emptied together.
    map_.clear();
}

void OptionList::add_item(const Option& opt)
{
    if (opt.empty())
        return;
    // Taken before the append, when the size equals the position the new option will get.
    const auto pos = static_cast<unsigned int>(size());
    push_back(opt);
    map_[opt.ref(0)].push_back(pos);
}

const OptionList::IndexList* OptionList::get_index_ptr(std::string_view name) const
{
    const auto it = map_.find(name);
    return it == map_.end() ? nullptr : &it->second;
}

const Option* OptionList::get_ptr(std::string_view name) const
{
    const IndexList* idx = get_index_ptr(name);
    // The last occurrence wins, so a later directive overrides an earlier one. The size test
    // covers an index that is out of date because the list has shrunk since update_map.
    if (!idx || idx->empty() || idx->back() >= size())
        return nullptr;
    const Option* opt = &(*this)[idx->back()];
    opt->touch();
    // The pointer refers to an element of the vector, so it becomes invalid once the list
    // reallocates.
    return opt;
}

const Option& OptionList::get(std::string_view name) const
{
    const Option* opt = get_ptr(name);
    if (!opt)
        throw option_error("option '" + std::string(name) + "' not found");
    return *opt;
}

std::string OptionList::get_optional(std::string_view name, std::size_t idx, std::size_t max) const
{
    const Option* opt = get_ptr(name);
    // Only a missing option gives the empty string. An option that exists but has no word at idx
    // throws from get.
    return opt ? opt->get(idx, max) : std::string();
}

std::string OptionList::cat(std::string_view name) const
{
    std::string out;
    const IndexList* idx = get_index_ptr(name);
    if (!idx)
        return out;
    for (const unsigned int i : *idx)
    {
        if (i >= size())
            continue;
        const Option& opt = (*this)[i];
        opt.touch();
        // Two words means the name and one argument. All occurrences are joined in list order,
        // each ending in a line feed so that the last line of one does not run into the next.
        if (opt.size() != 2)
        {
            std::ostringstream os;
            os << "option '" << name << "' (" << opt.size() << ") must have exactly one parameter";
            throw option_error(os.str());
        }
        std::string arg = opt.ref(1);
        string::add_trailing(arg, '\n');
        out += arg;
    }
    return out;
}

// ---- copies between lists

std::size_t OptionList::extend(const OptionList& other, std::string_view name)
{
    const IndexList* idx = other.get_index_ptr(name);
    if (!idx)
        return 0;
    // Reserving first also keeps this safe when other is this list: no push_back below
    // moves the option it copies.
    reserve(size() + idx->size());
    std::size_t n = 0;
    for (const unsigned int i : *idx)
    {
        if (i >= other.size())
            continue;
        const Option& opt = other[i];
        push_back(opt);
        // Marked after the copy, so the source counts as used while the new entry keeps the mark
        // the source had before.
        opt.touch();
        ++n;
    }
    return n;
}

void OptionList::extend(const OptionList& other, FilterBase* filt)
{
    // Reserving first also keeps this safe when other is this list.
    reserve(size() + other.size());
    // The count is fixed before the loop; if other is this list, testing size() each time would
    // chase the options being appended.
    const std::size_t n = other.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const Option& opt = other[i];
        // A null filter copies everything, and a rejected option is not marked as used.
        if (filt && !filt->filter(opt))
            continue;
        push_back(opt);
        opt.touch();
    }
}

void OptionList::extend_nonexistent(const OptionList& other)
{
    reserve(size() + other.size());
    const std::size_t n = other.size();
    for (std::size_t i = 0; i < n; ++i)
    {
        const Option& opt = other[i];
        // map_ does not change during the loop, so if other holds two "route" options and this
        // list has none indexed, both are copied. The index must be current beforehand, or
        // existing names are taken as absent.
        if (opt.empty() || map_.find(opt.ref(0)) != map_.end())
            continue;
        push_back(opt);
        opt.touch();
    }
}

// ---- renderings and checks

std::string OptionList::render(unsigned int flags) const
{
    std::string out;
    for (std::size_t i = 0; i < size(); ++i)
    {
        const Option& opt = (*this)[i];
        if ((flags & Option::RENDER_UNTOUCHED_ONLY) && opt.touched())
            continue;
        if (flags & Option::RENDER_INDEX)
        {
            // This is the position in the full list, so numbers have gaps when touched options are
            // left out.
            out += std::to_string(i);
            out += ' ';
        }
        out += opt.render(flags);
        out += '\n';
    }
    return out;
}

std::string OptionList::render_unused_options(const std::string& title) const
{
    // Checked first so that a list with nothing unused gives an empty string instead of a title
    // alone.
    const bool any = std::any_of(begin(), end(), [](const Option& o) { return !o.touched(); });
    if (!any)
        return {};
    return title + "\n"
           + render(Option::RENDER_TRUNCATE | Option::RENDER_INDEX | Option::RENDER_BRACKETS
                    | Option::RENDER_UNTOUCHED_ONLY);
}

void OptionList::show_unused_options(const std::string& title) const
{
    LogReceiver* receiver = Log::global_log;
    // Leaving early saves building text that nobody would receive. Otherwise the whole report goes
    // out in a single log call.
    if (!receiver)
        return;
    const std::string text = render_unused_options(title);
    if (!text.empty())
        receiver->log(text);
}

bool OptionList::detect_multiline_breakout_nothrow(std::string_view text, std::string_view tag)
{
    // Every prefix of every line is examined, so it is enough to see whether some line
    // starts with the closing tag (or with "</" for any tag).
    std::string target = "</";
    // With tag "ca" the target is "</ca>", found in "x\n</ca>" but not in "x</ca>", where it does
    // not start a line. An empty tag leaves "</", which matches a closing tag of any name.
    if (!tag.empty())
    {
        target.append(tag);
        target += '>';
    }
    std::size_t start = 0;
    while (start <= text.size())
    {
        // CR and LF each end a line, so a CRLF pair only adds an empty line, which is too short to
        // match.
        std::size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end - start >= target.size() && text.substr(start, target.size()) == target)
            return true;
        if (end == text.size())
            break;
        start = end + 1;
    }
    return false;
}

void OptionList::detect_multiline_breakout(std::string_view text, std::string_view tag)
{
    if (detect_multiline_breakout_nothrow(text, tag))
        throw option_error("multiline breakout detected");
}

std::string render_options_sanitized(const OptionList& list, unsigned int render_flags)
{
    std::string out;
    for (std::size_t i = 0; i < list.size(); ++i)
    {
        const Option& opt = list[i];
        out += std::to_string(i);
        // Handled before render, so the token's words are never passed on and the line keeps only
        // its index and a fixed text.
        if (!opt.empty() && opt.ref(0) == "auth-token")
        {
            out += " [auth-token] ...\n";
            continue;
        }
        out += ' ';
        out += opt.render(render_flags);
        out += '\n';
    }
    return out;
}

} // namespace quor
