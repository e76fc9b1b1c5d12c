// One configuration directive and its argument words, with the checked getters that
// every options consumer reads values through, and the log and profile renderings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "core/foundation/exception.hpp"

namespace quor {

QUOR_EXCEPTION(option_error);

class Option
{
  public:
    // A length word: the low 27 bits are a maximum number of UTF-8 characters (0 = no
    // limit), this bit allows CR and LF in the value.
    static constexpr std::size_t ALLOW_MULTILINE = 0x8000000;
    static constexpr std::size_t MULTILINE = ALLOW_MULTILINE;
    static constexpr std::size_t LENGTH_MASK = ALLOW_MULTILINE - 1;

    enum Status
    {
        STATUS_GOOD,
        STATUS_MULTILINE,
        STATUS_LENGTH
    };

    enum RenderFlags : unsigned int
    {
        RENDER_TRUNCATE = 1,
        RENDER_KEEP_FORMAT = 2,
        RENDER_INDEX = 4,
        RENDER_BRACKETS = 8,
        RENDER_UNTOUCHED_ONLY = 16,
    };

    Option() = default;
    Option(std::initializer_list<std::string> words) : data_(words) {}
    explicit Option(std::vector<std::string> words) : data_(std::move(words)) {}
    template <typename... Args,
              typename = std::enable_if_t<(sizeof...(Args) > 0) && (std::is_convertible_v<Args, std::string> && ...)>>
    explicit Option(Args&&... words)
    {
        data_.reserve(sizeof...(Args));
        (data_.emplace_back(std::forward<Args>(words)), ...);
    }

    // Word access.
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    const std::string& ref(std::size_t i) const { return data_[i]; }
    std::string& ref(std::size_t i) { return data_[i]; }
    const std::string& operator[](std::size_t i) const { return data_[i]; }
    std::string& operator[](std::size_t i) { return data_[i]; }
    const std::vector<std::string>& words() const { return data_; }
    void push_back(std::string&& w) { data_.push_back(std::move(w)); }
    void push_back(const std::string& w) { data_.push_back(w); }
    void reserve(std::size_t n) { data_.reserve(n); }
    void clear() { data_.clear(); }

    // The use mark: set by list lookups, copied with the option.
    bool touched() const { return touched_; }
    void touch() const { touched_ = true; }
    void untouch() const { touched_ = false; }

    // Checked getters; every failure is an option_error.
    void min_args(std::size_t n) const;
    void exact_args(std::size_t n) const;
    void validate_arg(std::size_t idx, std::size_t max) const;
    const std::string& get(std::size_t idx, std::size_t max) const;
    std::string get_optional(std::size_t idx, std::size_t max) const;
    std::string get_default(std::size_t idx, std::size_t max, const std::string& dflt) const;

    template <typename T>
    T get_num(std::size_t idx) const;
    template <typename T>
    T get_num(std::size_t idx, T dflt) const
    {
        return idx < size() ? get_num<T>(idx) : dflt;
    }
    template <typename T>
    T get_num(std::size_t idx, T dflt, T min_value, T max_value) const;

    template <typename T>
    [[noreturn]] void range_error(std::size_t idx, T min_value, T max_value) const;

    std::string err_ref() const;
    std::string printable_directive() const;

    static Status validate(std::string_view s, std::size_t max);
    static void validate_string(const std::string& name, std::string_view s, std::size_t max);

    // One-line log rendering. The arguments of credential and key directives are
    // replaced by "..." so that no secret reaches a log.
    std::string render(unsigned int flags) const;

    // The profile form that reads back to the same words.
    std::string escape(bool csv) const;

  private:
    struct Number
    {
        std::uint32_t wrapped = 0; // the value modulo 2^32
        bool negative = false;
        bool fits_signed = true;
        bool fits_unsigned = true;
    };
    Number parse_number(std::size_t idx, bool is_signed) const;
    [[noreturn]] void range_error_text(std::size_t idx, const std::string& min_value,
                                       const std::string& max_value) const;

    std::vector<std::string> data_;
    mutable bool touched_ = false;
};

// Whether the arguments of this directive hold a credential or key material.
bool is_secret_directive(std::string_view directive);

template <typename T>
T Option::get_num(std::size_t idx) const
{
    static_assert(std::is_integral_v<T> && sizeof(T) == 4, "32-bit numbers only");
    const Number n = parse_number(idx, std::is_signed_v<T>);
    return static_cast<T>(n.wrapped);
}

template <typename T>
T Option::get_num(std::size_t idx, T dflt, T min_value, T max_value) const
{
    static_assert(std::is_integral_v<T> && sizeof(T) == 4, "32-bit numbers only");
    if (idx >= size())
        return dflt;
    const Number n = parse_number(idx, std::is_signed_v<T>);
    const bool fits = std::is_signed_v<T> ? n.fits_signed : n.fits_unsigned;
    const T value = static_cast<T>(n.wrapped);
    if (fits && value == dflt)
        return value;
    if (!fits || value < min_value || value > max_value)
        range_error(idx, min_value, max_value);
    return value;
}

template <typename T>
void Option::range_error(std::size_t idx, T min_value, T max_value) const
{
    range_error_text(idx, std::to_string(min_value), std::to_string(max_value));
}

} // namespace quor
