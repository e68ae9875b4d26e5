#pragma once

#include "launchd/JobDefinition.h"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace launchd {

// The registered jobs: one "<label>.plist" per job in a directory. zvlaunchd runs what they
// name as itself, so the directory, every list and every program must belong to `owner`
// and be writable by nobody else; anything else is skipped with its reason.
class JobDirectory {
public:
  static constexpr const char* kDefaultPath = "/etc/orvelfs/LaunchDaemons";

  explicit JobDirectory(std::filesystem::path path = kDefaultPath, uid_t owner = 0);

  const std::filesystem::path& path() const noexcept { return path_; }

  struct Skipped {
    std::string file;
    std::string reason;
  };
  struct Contents {
    std::vector<JobDefinition> jobs; // by label, unique
    std::vector<Skipped> skipped;
  };
  // Throws std::system_error when the directory itself cannot be read or is not trusted.
  Contents read() const;

  // Writes `propertyList` as the job file of `label`, atomically, owned by the caller.
  void install(const std::string& label, const std::string& propertyList) const;
  // Removes the job file of `label`; false when there was none.
  bool remove(const std::string& label) const;

private:
  std::filesystem::path path_;
  uid_t owner_;
};

} // namespace launchd
