#include "ZVFoundation/Pipe.h"
#include "ZVFoundation/Process.h"

#include "concurrency/BlockOn.h"
#include "concurrency/Spawn.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

using namespace ZVFoundation;
using concurrency::Task;
namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::int32_t status;
  std::string output;
};

Outcome tool(std::vector<std::string> arguments) {
  auto run = [&]() -> Task<Outcome> {
    auto pipe = std::make_shared<Pipe>();
    Process process;
    process.executablePath = ZV_HDIUTIL_TOOL;
    process.arguments = arguments;
    process.standardOutput = pipe;
    auto reader = concurrency::spawn([pipe]() { return pipe->readToEnd(); });
    auto running = process.run();
    std::int32_t status = co_await std::move(running);
    auto read = reader.value();
    Data output = co_await read;
    co_return Outcome{status, std::string(output.begin(), output.end())};
  };
  return concurrency::blockOn(run);
}

class ScratchDir {
public:
  ScratchDir() {
    char pattern[] = "/tmp/zv-hdiutil-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~ScratchDir() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  fs::path operator/(const std::string& name) const { return path_ / name; }

private:
  fs::path path_;
};

} // namespace

TEST(HdiutilTool, RefusesMalformedCommandLines) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"mount", "/tmp/x"},
      {"create", "/tmp/zv-never.dmg"},
      {"create", "-size", "4096", "-layout", "GPTSPUD", "/tmp/zv-never.dmg"},
      {"create", "-size", "0", "/tmp/zv-never.dmg"},
      {"create", "-size", "-5", "/tmp/zv-never.dmg"},
      {"create", "-size", "4k", "/tmp/zv-never.dmg"},
      {"attach", "/tmp/zv-never.dmg"},
      {"info"},
      {"info", "-xml"},
      {"detach"},
  };
  for (const auto& arguments : cases) {
    std::string shown;
    for (const auto& a : arguments) shown += a + " ";
    EXPECT_EQ(tool(arguments).status, 1) << shown;
  }
  EXPECT_FALSE(fs::exists("/tmp/zv-never.dmg"));
}

TEST(HdiutilTool, CreateMakesAZeroFileOfTheSizeExclusively) {
  ScratchDir dir;
  fs::path image = dir / "volume.dmg";
  EXPECT_EQ(tool({"create", "-size", "4096", "-layout", "NONE", image.string()}).status, 0);
  EXPECT_EQ(fs::file_size(image), 4096u);
  std::ifstream in(image, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(content, std::string(4096, '\0'));

  // An existing file is left alone.
  std::ofstream(dir / "taken.dmg") << "keep";
  EXPECT_EQ(tool({"create", "-size", "4096", (dir / "taken.dmg").string()}).status, 1);
  EXPECT_EQ(fs::file_size(dir / "taken.dmg"), 4u);

  // A symbolic link is not followed, dangling or not.
  fs::create_symlink(dir / "target.dmg", dir / "link.dmg");
  EXPECT_EQ(tool({"create", "-size", "4096", (dir / "link.dmg").string()}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "target.dmg"));
}

TEST(HdiutilTool, DetachRefusesAnythingButALoopDeviceName) {
  for (const char* name : {"sda", "vda", "/dev/loop0", "loop", "loop1x", "loop-control", "../loop0", "loop0/..",
                           "zram0", "loop99999999999999"}) {
    EXPECT_EQ(tool({"detach", name}).status, 1) << name;
  }
}

TEST(HdiutilTool, AttachOfAMissingImageFails) {
  ScratchDir dir;
  EXPECT_EQ(tool({"attach", "-nomount", (dir / "missing.dmg").string()}).status, 1);
}

TEST(HdiutilTool, InfoWritesAPropertyListWithAnImagesArray) {
  Outcome outcome = tool({"info", "-plist"});
  ASSERT_EQ(outcome.status, 0);
  plist_t root = nullptr;
  plist_from_xml(outcome.output.data(), static_cast<uint32_t>(outcome.output.size()), &root);
  ASSERT_NE(root, nullptr);
  ASSERT_EQ(plist_get_node_type(root), PLIST_DICT);
  plist_t images = plist_dict_get_item(root, "images");
  ASSERT_NE(images, nullptr);
  EXPECT_EQ(plist_get_node_type(images), PLIST_ARRAY);
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t image = plist_array_get_item(images, i);
    EXPECT_EQ(plist_get_node_type(plist_dict_get_item(image, "image-path")), PLIST_STRING);
    plist_t entities = plist_dict_get_item(image, "system-entities");
    ASSERT_EQ(plist_get_node_type(entities), PLIST_ARRAY);
    plist_t devEntry = plist_dict_get_item(plist_array_get_item(entities, 0), "dev-entry");
    ASSERT_EQ(plist_get_node_type(devEntry), PLIST_STRING);
    EXPECT_EQ(std::string(plist_get_string_ptr(devEntry, nullptr)).rfind("/dev/loop", 0), 0u);
  }
  plist_free(root);
}
