/*
 * Finds a bundle's property list on disk and answers key lookups from the copy loaded at
 * construction. For the main bundle, the path of the running executable is turned into a bundle
 * directory and loaded on first request, then shared by later callers unless an override is set.
 */
#include "platform/Foundation/ns_bundle.hpp"

#include <unistd.h>

#include <climits>
#include <mutex>

#include "platform/Foundation/ns_path.hpp"
#include "platform/Foundation/ns_property_list.hpp"

namespace platform {

namespace {

// Guards both pointers below; it is not recursive, so nothing called while it is held may call
// mainBundle() or setMainBundle().
std::mutex main_mutex;
std::shared_ptr<NSBundle> main_override;
std::shared_ptr<NSBundle> main_own;

std::string executable_path()
{
    char buf[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return {};
    // readlink writes no terminating null, so the length must come from its result.
    return std::string(buf, static_cast<std::size_t>(n));
}

// X.app/Contents/MacOS/program -> X.app; a program elsewhere -> its own directory.
std::string bundle_path_of_executable(const std::string& exe)
{
    std::vector<std::string> parts = pathComponents(exe);
    // Four parts are the least that leave one for the bundle itself once the last three are
    // dropped.
    if (parts.size() >= 4 && parts[parts.size() - 2] == "MacOS" && parts[parts.size() - 3] == "Contents")
    {
        parts.resize(parts.size() - 3);
        return pathWithComponents(parts);
    }
    if (!parts.empty())
        parts.pop_back();
    return pathWithComponents(parts);
}

} // namespace

NSBundle::NSBundle(std::string bundlePath, NSDictionary infoDictionary)
    : bundlePath_(std::move(bundlePath)), infoDictionary_(std::move(infoDictionary))
{}

std::shared_ptr<NSBundle> NSBundle::bundleWithPath(const std::string& path)
{
    auto info = dictionaryWithContentsOfFile(pathWithComponents({path, "Contents", "Info.plist"}));
    return std::make_shared<NSBundle>(path, info ? std::move(*info) : NSDictionary{});
}

std::shared_ptr<NSBundle> NSBundle::mainBundle()
{
    std::lock_guard lock(main_mutex);
    if (main_override)
        return main_override;
    if (!main_own)
        main_own = bundleWithPath(bundle_path_of_executable(executable_path()));
    return main_own;
}

void NSBundle::setMainBundle(std::shared_ptr<NSBundle> bundle)
{
    std::lock_guard lock(main_mutex);
    main_override = std::move(bundle);
}

const NSValue* NSBundle::objectForInfoDictionaryKey(const std::string& key) const
{
    const auto it = infoDictionary_.find(key);
    // The pointer refers into this bundle's own dictionary, so it must not outlive the bundle.
    return it == infoDictionary_.end() ? nullptr : &it->second;
}

} // namespace platform
