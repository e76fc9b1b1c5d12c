/*
 * Splits and joins paths purely as text: the file system is not consulted, and "." and ".." pass
 * through as ordinary names.
 */
#include "platform/Foundation/ns_path.hpp"

namespace platform {

std::vector<std::string> pathComponents(std::string_view path)
{
    std::vector<std::string> parts;
    if (path.empty())
        return parts;
    std::size_t i = 0;
    if (path.front() == '/')
    {
        parts.emplace_back("/");
        // Consumes the whole leading run, so "//a" gives {"/", "a"}. A path of slashes only ends
        // here as {"/"}, because the loop that adds a trailing "/" is not entered.
        while (i < path.size() && path[i] == '/')
            ++i;
    }
    while (i < path.size())
    {
        const std::size_t end = path.find('/', i);
        if (end == std::string_view::npos)
        {
            parts.emplace_back(path.substr(i));
            return parts;
        }
        parts.emplace_back(path.substr(i, end - i));
        i = end;
        while (i < path.size() && path[i] == '/')
            ++i;
        // The platform keeps a trailing slash as a last "/" component.
        if (i == path.size())
            parts.emplace_back("/");
    }
    return parts;
}

std::string pathWithComponents(const std::vector<std::string>& components)
{
    std::string path;
    for (const std::string& c : components)
    {
        if (c.empty())
            continue;
        if (c == "/")
        {
            // A "/" counts only while the path is still empty, so {"/", "a", "/"} joins to "/a".
            if (path.empty())
                path.push_back('/');
            continue;
        }
        if (!path.empty() && path.back() != '/')
            path.push_back('/');
        path.append(c.data(), c.size());
    }
    return path;
}

} // namespace platform
