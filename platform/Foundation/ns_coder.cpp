// Keyed coding into and out of a dictionary archive.
#include "platform/Foundation/ns_coder.hpp"

namespace platform {

namespace {

// A date is kept as the system clock's tick count in a small dictionary of its own, so that
// it reads back exactly and is never mistaken for a plain number.
constexpr const char* DATE_TICKS_KEY = "NS.time.ticks";

} // namespace

void NSCoder::encodeObjectForKey(const std::optional<std::string>& string, std::string_view key)
{
    if (string)
        archive_.insert_or_assign(std::string(key), NSValue(*string));
}

void NSCoder::encodeObjectForKey(const std::optional<NSDate>& date, std::string_view key)
{
    if (!date)
        return;
    NSDictionary d;
    d.emplace(DATE_TICKS_KEY, NSValue(static_cast<std::int64_t>(date->time_since_epoch().count())));
    archive_.insert_or_assign(std::string(key), NSValue(std::move(d)));
}

void NSCoder::encodeInt64ForKey(std::int64_t value, std::string_view key)
{
    archive_.insert_or_assign(std::string(key), NSValue(value));
}

std::optional<std::string> NSCoder::decodeStringForKey(std::string_view key) const
{
    const NSValue* v = lookup(archive_, key);
    if (!v || !v->string())
        return std::nullopt;
    return *v->string();
}

std::optional<NSDate> NSCoder::decodeDateForKey(std::string_view key) const
{
    const NSValue* v = lookup(archive_, key);
    if (!v || !v->dictionary())
        return std::nullopt;
    const NSValue* ticks = lookup(*v->dictionary(), DATE_TICKS_KEY);
    if (!ticks || !ticks->number() || !ticks->number()->isInteger())
        return std::nullopt;
    return NSDate(NSDate::duration(ticks->number()->integerValue()));
}

std::int64_t NSCoder::decodeInt64ForKey(std::string_view key) const
{
    const NSValue* v = lookup(archive_, key);
    if (!v || !v->number())
        return 0;
    return v->number()->integerValue();
}

} // namespace platform
