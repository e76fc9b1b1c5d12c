// The ordered list of options that every piece of configuration is turned into, with
// its directive index and the four readers: profile text, meta options hidden in
// profile comments, key/value settings and the comma-separated list a server pushes.
// All readers charge their input against one budget so that oversized input is refused
// after at most one pass.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/foundation/option.hpp"
#include "core/foundation/rc.hpp"
#include "core/foundation/split.hpp"

namespace quor {

class OptionList : public std::vector<Option>, public RCCopyable<thread_unsafe_refcount>
{
  public:
    using Ptr = RCPtr<OptionList>;
    using IndexList = std::vector<unsigned int>;

    struct IndexHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    using IndexMap = std::unordered_map<std::string, IndexList, IndexHash, std::equal_to<>>;

    // The size budget of one parse: bytes of text plus a charge per option and per word.
    class Limits
    {
      public:
        Limits(std::string message, std::uint64_t max_bytes, std::size_t option_charge, std::size_t token_charge,
               std::size_t max_line_length, std::size_t max_directive_length)
            : max_bytes_(max_bytes), option_charge_(option_charge), token_charge_(token_charge),
              max_line_length_(max_line_length), max_directive_length_(max_directive_length),
              message_(std::move(message))
        {}

        void charge_bytes(std::uint64_t n)
        {
            used_bytes_ += n;
            if (used_bytes_ >= max_bytes_)
                error();
        }
        void add_string(std::string_view s) { charge_bytes(s.size()); }
        void charge_option() { charge_bytes(option_charge_); }
        void charge_token() { charge_bytes(token_charge_); }

        // A directive longer than the maximum number of characters, or holding a line
        // break, is refused.
        void check_directive(const Option& opt) const;

        [[noreturn]] void error() const { throw option_error(message_); }

        std::uint64_t used_bytes() const { return used_bytes_; }
        std::uint64_t max_bytes() const { return max_bytes_; }
        std::size_t max_line_length() const { return max_line_length_; }
        std::size_t max_directive_length() const { return max_directive_length_; }
        const std::string& message() const { return message_; }

      private:
        std::uint64_t used_bytes_ = 0;
        std::uint64_t max_bytes_;
        std::size_t option_charge_;
        std::size_t token_charge_;
        std::size_t max_line_length_;
        std::size_t max_directive_length_;
        std::string message_;
    };

    // The budget every profile is read under.
    static Limits profile_limits() { return Limits("profile is too large", 0x40000, 64, 16, 512, 64); }

    // One setting handed to the client API beside the profile; "key.N" gives priority N.
    class KeyValue : public RC<thread_unsafe_refcount>
    {
      public:
        using Ptr = RCPtr<KeyValue>;

        KeyValue() = default;
        KeyValue(std::string key_arg, std::string value_arg, int priority_arg = 0)
            : key(std::move(key_arg)), value(std::move(value_arg)), priority(priority_arg)
        {}

        std::size_t combined_length() const { return key.size() + value.size(); }
        Option convert_to_option(Limits* lim) const;
        void split_priority();
        static bool compare(const Ptr& a, const Ptr& b);

        std::string key;
        std::string value;
        int priority = 0;

      private:
        static bool singular_arg(std::string_view key);
        static std::string unescape(std::string_view value, bool& newline_present);
    };

    class KeyValueList : public std::vector<KeyValue::Ptr>
    {
      public:
        void preprocess();
        void sort();
    };

    // Decides which options of a list are kept when it is copied into another.
    class FilterBase : public RC<thread_unsafe_refcount>
    {
      public:
        using Ptr = RCPtr<FilterBase>;
        virtual bool filter(const Option& opt) = 0;
    };

    // The profile lexer: StandardLex plus comments that start at an unquoted, unescaped
    // '#' or ';' and last to the end of the input.
    class LexComment
    {
      public:
        void put(char c)
        {
            if (in_comment_)
            {
                available_ = false;
                return;
            }
            if (!backslash_ && !in_quote_ && (c == '#' || c == ';'))
            {
                in_comment_ = true;
                available_ = false;
                return;
            }
            lex_.put(c);
            backslash_ = !lex_.available() && c == '\\' && !backslash_;
            available_ = lex_.available();
            in_quote_ = lex_.in_quote();
        }
        bool available() const { return available_; }
        char get() const { return lex_.get(); }
        bool in_quote() const { return in_quote_; }
        void reset() { *this = LexComment(); }

      private:
        StandardLex lex_;
        bool available_ = false;
        bool in_quote_ = false;
        bool backslash_ = false;
        bool in_comment_ = false;
    };

    OptionList() = default;

    // Readers. None of them update the index except the static forms.
    void parse_from_config(std::string_view str, Limits* lim);
    void parse_meta_from_config(std::string_view str, const std::string& tag, Limits* lim);
    void parse_from_key_value_list(const KeyValueList& list, Limits* lim);
    void parse_from_csv(std::string_view str, Limits* lim);
    static Ptr parse_from_config_static_ptr(std::string_view str, Limits* lim);
    static OptionList parse_from_csv_static(std::string_view str, Limits* lim);
    static Option parse_option_from_line(std::string_view line, Limits* lim);

    // Index.
    void update_map();
    void clear();
    void add_item(const Option& opt);
    const IndexMap& map() const { return map_; }

    // Lookups; each marks what it finds as used.
    const Option* get_ptr(std::string_view name) const;
    bool exists(std::string_view name) const { return get_ptr(name) != nullptr; }
    const Option& get(std::string_view name) const;
    const std::string& get(std::string_view name, std::size_t idx, std::size_t max) const
    {
        return get(name).get(idx, max);
    }
    std::string get_optional(std::string_view name, std::size_t idx, std::size_t max) const;
    const IndexList* get_index_ptr(std::string_view name) const;
    std::string cat(std::string_view name) const;

    // Copies from another list; the copied originals are marked used.
    std::size_t extend(const OptionList& other, std::string_view name);
    void extend(const OptionList& other, FilterBase* filt);
    void extend_nonexistent(const OptionList& other);

    // Renderings for logs.
    std::string render(unsigned int flags) const;
    // The log message of show_unused_options, or empty when every option was used.
    std::string render_unused_options(const std::string& title = "NOTE: Unused Options") const;
    void show_unused_options(const std::string& title = "NOTE: Unused Options") const;

    // Whether text would close the inline block it is placed in (any block when tag is
    // empty).
    static bool detect_multiline_breakout_nothrow(std::string_view text, std::string_view tag);
    static void detect_multiline_breakout(std::string_view text, std::string_view tag);

    // A profile line that carries no option: blank, or a comment.
    static bool ignore_line(std::string_view line);

  private:
    IndexMap map_;
};

// The log rendering of a pushed list: position, a space and the option on each line;
// credentials and tokens never appear.
std::string render_options_sanitized(const OptionList& list, unsigned int render_flags);

} // namespace quor
