// Our stand-in for the path operations of Foundation's strings: a path split into its
// components and components joined back into a path, with the platform's treatment of
// the root ("/" is a component of its own) and of repeated and trailing slashes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace platform {

// "/a/b" -> {"/", "a", "b"}; "a//b" -> {"a", "b"}; "/a/" -> {"/", "a", "/"}; "" -> {}.
std::vector<std::string> pathComponents(std::string_view path);

// The inverse: {"/", "a", "b"} -> "/a/b"; {"a", "b"} -> "a/b"; empty components are
// skipped and a "/" after the first component adds nothing.
std::string pathWithComponents(const std::vector<std::string>& components);

} // namespace platform
