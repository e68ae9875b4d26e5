/*
 * Exercises the host's services against real files and a real child process: reading image sizes,
 * finding resources in a bundle, handing a URL to an opener program, building file URLs, and
 * passing Finder calls on to a loaded extension. The fixture gives a test its own directory and
 * makes it current while the test runs, with a Resources folder inside that write() fills. The
 * image bytes are built by hand from two helpers, one nested in the other, so that sizes and
 * lengths can be made right or wrong at will. The URL and host tests touch no files of their own
 * and do without the fixture.
 */
#include "findersync/Bundle.h"
#include "findersync/FinderHost.h"
#include "findersync/Image.h"
#include "findersync/URL.h"
#include "findersync/URLOpener.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

namespace findersync {
namespace {

namespace fs = std::filesystem;

// A minimal PNG: signature and an IHDR of the given size (no pixels needed to read the size).
std::string pngHeader(std::uint32_t width, std::uint32_t height) {
  std::string png("\x89PNG\r\n\x1a\n", 8);
  // Numbers are written most significant byte first, as PNG requires: 16 becomes 00 00 00 10.
  auto put32 = [&](std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) png.push_back(static_cast<char>((v >> s) & 0xff));
  };
  // The chunk length covers only the data after the type: 4 bytes of width, 4 of height and the 5
  // bytes appended below.
  put32(13);
  png += "IHDR";
  put32(width);
  put32(height);
  // The explicit length is needed because the zeros would otherwise end the string after two
  // bytes.
  png += std::string("\x08\x06\x00\x00\x00", 5);
  // Fills the place of the chunk's checksum with zero; the tests expect the size to be read all
  // the same.
  put32(0);
  return png;
}

// Wraps the PNG as the single entry of an icon file. The entry's length counts its own 8-byte
// header and the file's length counts both headers, so the 33 bytes from pngHeader() give 41 and
// 49.
std::string icnsOf(const std::string& png) {
  std::string icns = "icns";
  auto put32 = [&](std::string& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xff));
  };
  put32(icns, static_cast<std::uint32_t>(16 + png.size()));
  icns += "icp5";
  put32(icns, static_cast<std::uint32_t>(8 + png.size()));
  return icns + png;
}

class HostServicesTest : public ::testing::Test {
protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // directories.
    dir = fs::temp_directory_path() / ("findersync-" + std::to_string(::getpid()) + "-" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir / "Resources");
    // Children inherit the working directory: anything they make lands in ours.
    previousDirectory = fs::current_path();
    fs::current_path(dir);
  }
  void TearDown() override {
    // Step out before deleting, so that the process is not left in a directory that no longer
    // exists.
    fs::current_path(previousDirectory);
    fs::remove_all(dir);
  }

  fs::path write(const std::string& name, const std::string& bytes) {
    const auto path = dir / "Resources" / name;
    // The temporary stream closes at the end of this statement, so the bytes are in the file
    // before a test reads it.
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  fs::path dir;
  fs::path previousDirectory;
};

TEST_F(HostServicesTest, ImagesAreReadFromPngAndIconFiles) {
  const auto png = write("a.png", pngHeader(16, 8));
  const auto icns = write("b.icns", icnsOf(pngHeader(32, 32)));
  // Twenty bytes keep both headers and the first 4 bytes of the PNG, while the file header still
  // claims 49.
  const auto lying = write("c.icns", icnsOf(pngHeader(32, 32)).substr(0, 20));  // length says more than there is
  const auto text = write("d.icns", "not an image");

  auto image = Image::contentsOfFile(png.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 16u);
  EXPECT_EQ(image->height(), 8u);
  image = Image::contentsOfFile(icns.string());
  ASSERT_TRUE(image);
  EXPECT_EQ(image->width(), 32u);
  EXPECT_FALSE(Image::contentsOfFile(lying.string()));
  EXPECT_FALSE(Image::contentsOfFile(text.string()));
  EXPECT_FALSE(Image::contentsOfFile((dir / "missing.png").string()));
}

TEST_F(HostServicesTest, ResourcesAreFileNamesInsideTheResourceFolder) {
  write("logo.icns", icnsOf(pngHeader(32, 32)));
  // A readable image one level above Resources, so the refusal below comes from the name and not
  // from a missing file.
  std::ofstream(dir / "outside.png", std::ios::binary) << pngHeader(1, 1);
  Bundle bundle(dir, dir / "Resources");
  EXPECT_TRUE(bundle.imageForResource("logo.icns"));
  EXPECT_FALSE(bundle.pathForResource("../outside.png"));
  EXPECT_FALSE(bundle.pathForResource(""));
  EXPECT_FALSE(bundle.imageForResource("missing.icns"));
}

TEST_F(HostServicesTest, TheOpenerGetsTheURLAsItsOnlyArgument) {
  const auto out = dir / "args";
  const auto opener = dir / "opener";
  // The script records how many arguments it got and the first of them, then exits with 3, the
  // value open() must return.
  std::ofstream(opener) << "#!/bin/sh\n{ echo \"$#\"; echo \"$1\"; } > '" << out.string() << "'\nexit 3\n";
  ::chmod(opener.c_str(), 0755);
  URLOpener urlOpener(opener.string());
  std::vector<std::string> seen;
  urlOpener.setObserver([&](const std::string& line) { seen.push_back(line); });

  // The space, semicolon, command substitution and quotes would each change the result if a shell
  // parsed this text; the argument must arrive whole.
  const std::string url = "orvel://X/fs/pin?paths=/a b;$(touch pwned)'\"";
  EXPECT_EQ(urlOpener.open(url), 3);
  std::ifstream file(out);
  std::string count, argument;
  std::getline(file, count);
  std::getline(file, argument);
  EXPECT_EQ(count, "1");
  EXPECT_EQ(argument, url);
  // No shell ran the URL's text in the opener's (our) working directory.
  EXPECT_FALSE(fs::exists(dir / "pwned"));
  EXPECT_EQ(seen, std::vector<std::string>{"open " + url});

  // A program that cannot be started is reported by an exception, not as an exit status.
  URLOpener missing((dir / "no-such-opener").string());
  EXPECT_THROW(missing.open(url), std::system_error);
}

TEST(URLTest, FileURLsDropTrailingSlashesAndEscapeTheirText) {
  EXPECT_EQ(URL::fileURLWithPath("/Volumes/X/").path(), "/Volumes/X");
  // For the root the slash is the whole path, so it stays.
  EXPECT_EQ(URL::fileURLWithPath("/").path(), "/");
  EXPECT_EQ(URL::fileURLWithPath("/a b/%?#").absoluteString(), "file:///a%20b/%25%3F%23");
  EXPECT_FALSE(URL::fileURLWithPath("").hasPath());
}

// Answers a badge request with "1" and notes whether the call came in on the main queue.
class CountingExtension : public FIFinderSync {
public:
  using FIFinderSync::FIFinderSync;
  void requestBadgeIdentifierForURL(const URL& url) override {
    onMain = mainQueue().isCurrent();
    defaultController().setBadgeIdentifier("1", url);
  }
  bool onMain = false;
};

TEST(FinderHostTest, DeliversFinderCallsToTheLoadedExtension) {
  FinderHost host(FinderHostOptions{std::make_shared<ManualClock>(), "/b", "/b/Resources", "/bin/true"});
  std::vector<std::string> lines;
  host.setObserver([&](const std::string& line) { lines.push_back(line); });
  EXPECT_EQ(host.menu(MenuKind::contextualMenuForItems), nullptr);  // nothing loaded yet

  CountingExtension* loaded = nullptr;
  // The raw pointer only lets the test look at the extension afterwards; it relies on the host
  // keeping the shared one alive.
  ASSERT_TRUE(host.load([&](ExtensionContext& context) {
    auto extension = std::make_shared<CountingExtension>(context);
    loaded = extension.get();
    return extension;
  }));
  host.requestBadgeIdentifier(URL::fileURLWithPath("/v/a"));
  // Nothing drains the queue in between, so the request must have run before
  // requestBadgeIdentifier() returned.
  EXPECT_TRUE(loaded->onMain);
  EXPECT_EQ(host.controller().badgeIdentifierForURL(URL::fileURLWithPath("/v/a")), "1");
  EXPECT_EQ(lines, std::vector<std::string>{"setBadgeIdentifier 1 file:///v/a"});
  EXPECT_FALSE(host.load([](ExtensionContext&) { return std::shared_ptr<FIFinderSync>(); }));
}

} // namespace
} // namespace findersync
