// Where the tests find their data and the programs built beside them. The build passes
// each as a path relative to the test executable's own folder and the test resolves it
// when it runs, so that no checkout's absolute path is compiled into a test object: the
// objects then stay the same, and the compiler cache hits, from one checkout to the next.
#pragma once

#include <filesystem>
#include <string>

namespace quor::test {

// relative: a path relative to the folder of the running executable.
inline std::string built_path(const std::string& relative)
{
    static const std::filesystem::path dir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    return (dir / relative).lexically_normal().string();
}

} // namespace quor::test
