// The sidebar list files (bookmarks and locations) as a user may have edited
// them: read as a snapshot, then an insertion and a removal that rewrite the
// file. The input is the file's contents; its first byte picks where the
// insertion goes. An insertion that succeeds must be in the next snapshot.
#include "sharedfilelist/FileURL.h"
#include "sharedfilelist/SharedFileList.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

using namespace sharedfilelist;

namespace {

const std::filesystem::path& listPath() {
  static const std::filesystem::path path = [] {
    // on a memory file system the writer's syncs cost nothing
    char memory[] = "/dev/shm/orvelfs-fuzz-list-XXXXXX";
    char disk[] = "/tmp/orvelfs-fuzz-list-XXXXXX";
    const char* made = ::mkdtemp(memory);
    if (!made) made = ::mkdtemp(disk);
    if (!made) std::abort();
    static const std::filesystem::path directory = made;
    std::atexit([] {
      std::error_code ignored;
      std::filesystem::remove_all(directory, ignored);
    });
    return directory / "bookmarks";
  }();
  return path;
}

bool contains(const std::vector<Item>& items, const std::string& url) {
  for (const auto& item : items)
    if (item.url() == url) return true;
  return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t choice = data[0];
  {
    std::ofstream out(listPath(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
    if (!out) std::abort();
  }
  SharedFileList list(listPath());
  auto snapshot = list.copySnapshot();
  if (!snapshot) std::abort(); // a regular file we just wrote is readable
  for (const auto& item : *snapshot) {
    (void)item.displayName();
    (void)FileURL::fromString(item.url());
  }

  const auto url = FileURL::fromPath(choice & 1 ? "/tmp/with space/é" : "/home/user/Documents");
  const auto position = snapshot->empty() || (choice & 2) ? InsertPosition::beforeFirst()
                                                          : InsertPosition::after((*snapshot)[choice % snapshot->size()]);
  if (const auto inserted = list.insertItemURL(url, position)) {
    const auto after = list.copySnapshot();
    if (!after || !contains(*after, url.absoluteString())) std::abort();
    if (choice & 4) (void)list.removeItem(*inserted);
  }
  if (!snapshot->empty()) (void)list.removeItem((*snapshot)[(choice >> 3) % snapshot->size()]);
  return 0;
}
