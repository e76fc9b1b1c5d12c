// Names for the rows of parameterised tests. A row prints as its case name in test
// listings, in CTest's test names and in failure messages, rather than as the raw bytes of
// the record (pointers among them, which differ from build to build). A test file names
// its instances with `case_name` and brings the printer into the namespace of its rows with
// `using quor::test::PrintTo;`.
#pragma once

#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace quor::test {

template <typename Row>
concept NamedCase = requires(const Row& row)
{
    std::string_view(row.name);
};

template <NamedCase Row>
void PrintTo(const Row& row, std::ostream* os)
{
    *os << std::string_view(row.name);
}

// For INSTANTIATE_TEST_SUITE_P: the row's own name.
inline constexpr auto case_name = []<NamedCase Row>(const testing::TestParamInfo<Row>& info) {
    return std::string(info.param.name);
};

// For INSTANTIATE_TEST_SUITE_P over loopback addresses: "Ipv4" or "Ipv6".
inline std::string address_family_name(const testing::TestParamInfo<const char*>& info)
{
    return std::string_view(info.param).find(':') == std::string_view::npos ? "Ipv4" : "Ipv6";
}

} // namespace quor::test
