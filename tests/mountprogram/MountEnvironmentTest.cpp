/*
 * Checks where the mount program gets its directories from: built-in locations, replaced one by
 * one by a JSON file in the bundle's Resources directory. The fixture builds a bundle whose modes
 * and owner are acceptable, and the refusal tests then spoil one thing at a time. Loading takes
 * the expected owner as an argument, so the tests can run as whichever user starts them.
 */
#include "mountprogram/MountEnvironment.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using mountprogram::EnvironmentError;
using mountprogram::MountEnvironment;
namespace fs = std::filesystem;

// A bundle's Contents directory, owned by whoever runs the test.
class BundleContents : public testing::Test {
protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mountprogram-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    contents_ = root_ / "orvelfs.app" / "Contents";
    fs::create_directories(contents_ / "Resources");
    // Set explicitly, because mkdtemp creates its directory with 0700 and the umask shapes the
    // others. The refusal tests need a known starting point that nobody but the owner can write
    // to.
    for (const fs::path& directory : {root_, root_ / "orvelfs.app", contents_, contents_ / "Resources"}) {
      fs::permissions(directory, fs::perms(0755));
    }
  }
  void TearDown() override {
    // With an error code remove_all reports failures without throwing, so cleanup cannot end the
    // test run.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path file() const { return contents_ / "Resources" / MountEnvironment::kFileName; }
  void write(const std::string& text) {
    // The temporary stream closes at the end of this statement, so the text is on file before the
    // mode is set and load() reads it.
    std::ofstream(file()) << text;
    fs::permissions(file(), fs::perms(0644));
  }
  MountEnvironment load() const { return MountEnvironment::load(contents_, ::geteuid()); }

  fs::path root_;
  fs::path contents_;
};

TEST_F(BundleContents, WithoutTheFileTheRealLocationsHold) {
  MountEnvironment environment = load();
  EXPECT_EQ(environment.machServiceDirectory, "/run/orvelfs/mach");
  EXPECT_EQ(environment.identityRegistry, "/etc/orvelfs/identities");
  EXPECT_EQ(environment.volumesDirectory, "/Volumes");
  EXPECT_EQ(environment.serviceLog, "/var/log/orvelfs/zvlaunchd.log");
  // Messages name the installation by its outermost bundle.
  EXPECT_EQ(environment.installation, root_ / "orvelfs.app");
}

TEST_F(BundleContents, TheFileGivesPrivateRoots) {
  write(R"({"machServices": "/tmp/w/mach", "identities": "/tmp/w/ids/", "volumes": "/tmp/w/Volumes",
            "log": "/tmp/w/log/zvlaunchd.log"})");
  MountEnvironment environment = load();
  EXPECT_EQ(environment.serviceLog, "/tmp/w/log/zvlaunchd.log");
  EXPECT_EQ(environment.machServiceDirectory, "/tmp/w/mach");
  // The value is taken as written, trailing slash included.
  EXPECT_EQ(environment.identityRegistry, "/tmp/w/ids/");
  EXPECT_EQ(environment.volumesDirectory, "/tmp/w/Volumes");

  // A file that names one directory leaves the others at their built-in values; nothing carries
  // over from the file before.
  write(R"({"volumes": "/srv/v"})");
  environment = load();
  EXPECT_EQ(environment.volumesDirectory, "/srv/v");
  EXPECT_EQ(environment.machServiceDirectory, "/run/orvelfs/mach");
}

TEST_F(BundleContents, RefusesContentItCannotTrust) {
  // Covers text that is not JSON, a top level that is no object, a value of the wrong type, a
  // relative path and a misspelt key. The last must fail too, or a typing error would silently
  // select the built-in directory.
  for (const char* text : {"not json", "[]", R"({"volumes": 3})", R"({"volumes": "relative/path"})",
                           R"({"volume": "/typo"})"}) {
    write(text);
    EXPECT_THROW(load(), EnvironmentError) << text;
  }
}

// A user who hard-links the program into a directory of their own must not bring their
// own roots along: only files their owner alone can change count, reached without links.
TEST_F(BundleContents, RefusesAFileOthersCouldHavePlaced) {
  write(R"({"volumes": "/srv/v"})");
  // Each step undoes its change before the next one, so only one condition at a time can cause the
  // refusal.
  fs::permissions(file(), fs::perms(0664));
  EXPECT_THROW(load(), EnvironmentError);
  fs::permissions(file(), fs::perms(0644));

  fs::permissions(contents_ / "Resources", fs::perms(0777));
  EXPECT_THROW(load(), EnvironmentError);
  fs::permissions(contents_ / "Resources", fs::perms(0755));

  // The directory above Resources counts as well, and group write permission is enough to refuse.
  fs::permissions(contents_, fs::perms(0775));
  EXPECT_THROW(load(), EnvironmentError);
  fs::permissions(contents_, fs::perms(0755));

  // Nothing on disk changes here; the files merely belong to someone other than the expected
  // owner.
  EXPECT_THROW(MountEnvironment::load(contents_, ::geteuid() + 1), EnvironmentError);

  // The link leads to a file with the right owner, mode and content, so the link itself must be
  // the reason.
  fs::rename(file(), root_ / "elsewhere.json");
  fs::create_symlink(root_ / "elsewhere.json", file());
  EXPECT_THROW(load(), EnvironmentError);

  // Removes the link, not its target, and puts a directory where the file belongs.
  fs::remove(file());
  fs::create_directory(file());
  EXPECT_THROW(load(), EnvironmentError);
}

} // namespace
