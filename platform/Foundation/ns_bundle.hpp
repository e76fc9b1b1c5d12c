// Our stand-in for Foundation's bundle: a directory with a property list of its own.
// A bundle at X.app keeps its property list in X.app/Contents/Info.plist and its program
// in X.app/Contents/MacOS/. The main bundle is the one the running program lies in; a
// program outside any bundle gets its own directory as bundle path and an empty property
// list, as on the platform. Tests put a main bundle of their choosing in place.
#pragma once

#include <memory>
#include <string>

#include "platform/Foundation/ns_value.hpp"

namespace platform {

class NSBundle
{
  public:
    NSBundle(std::string bundlePath, NSDictionary infoDictionary);

    // The bundle at a directory, with its Contents/Info.plist (empty when there is none).
    static std::shared_ptr<NSBundle> bundleWithPath(const std::string& path);
    // The bundle of the running program (or what a test put in its place).
    static std::shared_ptr<NSBundle> mainBundle();
    // Test hook: replaces the main bundle; nullptr goes back to the program's own.
    static void setMainBundle(std::shared_ptr<NSBundle> bundle);

    const std::string& bundlePath() const { return bundlePath_; }
    const NSDictionary& infoDictionary() const { return infoDictionary_; }
    // The value of one key of the property list, or nullptr.
    const NSValue* objectForInfoDictionaryKey(const std::string& key) const;

  private:
    std::string bundlePath_;
    NSDictionary infoDictionary_;
};

} // namespace platform
