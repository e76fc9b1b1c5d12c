// Our stand-in for the few Foundation value objects that cross between the adapter, the
// provider and the platform: byte buffers, numbers, strings, URLs, and the dictionaries
// and arrays of such values that user information, provider configurations and app
// message results are made of. Object references of the platform become shared pointers;
// "nil" is an empty optional or an empty pointer.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace platform {

class NSError;
struct NSValue;

// NSData: an owned run of bytes.
using NSData = std::vector<std::uint8_t>;

// A file's bytes, refused (with the reason in `error` when given) when it cannot be read
// or holds more than `maxBytes`.
std::optional<NSData> dataWithContentsOfFile(const std::string& path, std::size_t maxBytes,
                                             std::string* error = nullptr);

// NSDictionary with string keys and NSArray, both immutable once shared.
using NSDictionary = std::map<std::string, NSValue, std::less<>>;
using NSArray = std::vector<NSValue>;

// NSNumber keeps what it was made from, because callers ask "is this an integer?"
// (a provider configuration's time-out) and "is this a boolean YES?" (the fatal flag).
struct NSNumber
{
    std::variant<bool, std::int64_t, double> value;

    bool isBool() const { return std::holds_alternative<bool>(value); }
    bool isInteger() const { return std::holds_alternative<std::int64_t>(value); }
    bool boolValue() const;
    std::int64_t integerValue() const;
    double doubleValue() const;
    friend bool operator==(const NSNumber&, const NSNumber&) = default;
};

// One value of a dictionary or array. Sub-dictionaries, arrays and errors are held
// through shared pointers so that the type can contain itself.
struct NSValue
{
    using Variant = std::variant<std::monostate,
                                 NSNumber,
                                 std::string,
                                 NSData,
                                 std::shared_ptr<const NSDictionary>,
                                 std::shared_ptr<const NSArray>,
                                 std::shared_ptr<const NSError>>;
    Variant value;

    NSValue() = default;
    NSValue(bool b) : value(NSNumber{b}) {}
    NSValue(std::int64_t i) : value(NSNumber{i}) {}
    NSValue(int i) : value(NSNumber{std::int64_t{i}}) {}
    NSValue(double d) : value(NSNumber{d}) {}
    NSValue(NSNumber n) : value(n) {}
    NSValue(std::string s) : value(std::move(s)) {}
    NSValue(const char* s) : value(std::string(s)) {}
    NSValue(NSData d) : value(std::move(d)) {}
    // Shared as immutable, but made as ordinary objects: the one holder of a value just
    // decoded may still take a secret out of it (moving it) rather than copy it.
    NSValue(NSDictionary d) : value(std::shared_ptr<const NSDictionary>(std::make_shared<NSDictionary>(std::move(d))))
    {}
    NSValue(NSArray a) : value(std::shared_ptr<const NSArray>(std::make_shared<NSArray>(std::move(a)))) {}
    NSValue(std::shared_ptr<const NSError> e) : value(std::move(e)) {}

    bool isNil() const { return std::holds_alternative<std::monostate>(value); }
    // Typed views: nullptr when the value holds another type.
    const NSNumber* number() const { return std::get_if<NSNumber>(&value); }
    const std::string* string() const { return std::get_if<std::string>(&value); }
    const NSData* data() const { return std::get_if<NSData>(&value); }
    const NSDictionary* dictionary() const;
    const NSArray* array() const;
    std::shared_ptr<const NSError> error() const;
};

// Looks a key up; nullptr when it is absent.
const NSValue* lookup(const NSDictionary& dict, std::string_view key);

// Zeroes every string and data inside the value, in its dictionaries and arrays too: a
// decoded value that held a secret is wiped before it goes. Only the value's one holder
// may do so, as only it may take a secret out of it (see the constructors above).
void wipeContents(NSValue& value) noexcept;
// The same for a dictionary or an array still being built.
void wipeContents(NSDictionary& dictionary) noexcept;
void wipeContents(NSArray& array) noexcept;

// Wipes a value's contents (or a dictionary's or an array's) when the scope ends, however
// it ends.
template <typename Wiped>
class WipeContentsOnExit
{
  public:
    explicit WipeContentsOnExit(Wiped& wiped) noexcept : wiped_(wiped) {}
    ~WipeContentsOnExit() { wipeContents(wiped_); }
    WipeContentsOnExit(const WipeContentsOnExit&) = delete;
    WipeContentsOnExit& operator=(const WipeContentsOnExit&) = delete;

  private:
    Wiped& wiped_;
};

// NSURL: made only from text that parses as an absolute URL (a scheme, then ':', then a
// non-empty rest without spaces or control characters).
class NSURL
{
  public:
    static std::optional<NSURL> URLWithString(std::string_view text);
    const std::string& absoluteString() const { return text_; }
    friend bool operator==(const NSURL&, const NSURL&) = default;

  private:
    explicit NSURL(std::string text) : text_(std::move(text)) {}
    std::string text_;
};

} // namespace platform
