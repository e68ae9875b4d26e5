// zv-hdiutil: create, attach -nomount, detach and info -plist over loop devices.
#include "ImageFile.h"
#include "InfoReport.h"
#include "LoopDevice.h"
#include "ToolError.h"

#include <charconv>
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

using namespace hdiutil;

namespace {

constexpr const char* kVersion = ZV_HDIUTIL_VERSION;

constexpr const char* kUsage =
    "usage: zv-hdiutil create -size BYTES [-layout NONE] PATH\n"
    "       zv-hdiutil attach -nomount PATH\n"
    "       zv-hdiutil detach loopN\n"
    "       zv-hdiutil info -plist\n";

// A separate type lets main add the usage text for a wrong command line but not for a failed
// operation.
class UsageError : public ToolError {
public:
  using ToolError::ToolError;
};

// Takes plain decimal bytes only: "4096" gives 4096, while "4096k" stops before the end of the
// text and is refused, as are an empty text, zero, negatives and values beyond 64 bits.
std::int64_t parseSize(const std::string& text) {
  std::int64_t size = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size);
  if (ec != std::errc() || end != text.data() + text.size() || size <= 0)
    throw UsageError("create: invalid size \"" + text + "\"");
  return size;
}

int create(const std::vector<std::string>& args) {
  std::string size, path;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // An option in last place has no value, fails this test and ends up as an unexpected argument.
    // A repeated -size replaces the earlier one.
    if (args[i] == "-size" && i + 1 < args.size()) {
      size = args[++i];
    } else if (args[i] == "-layout" && i + 1 < args.size()) {
      // The value is checked but not stored, as NONE changes nothing in how the image is made.
      if (args[++i] != "NONE") throw UsageError("create: only layout NONE is supported");
    } else if (!args[i].empty() && args[i][0] != '-' && path.empty()) {
      // Only the first bare word is the path; a second one is refused. A file whose name starts
      // with a dash can be given as "./-name".
      path = args[i];
    } else {
      throw UsageError("create: unexpected argument \"" + args[i] + "\"");
    }
  }
  if (size.empty() || path.empty()) throw UsageError("create: -size and a path are required");
  ImageFile::create(path, parseSize(size));
  std::cout << "created: " << path << '\n';
  return 0;
}

int attach(const std::vector<std::string>& args) {
  bool nomount = false;
  std::string path;
  for (const auto& arg : args) {
    if (arg == "-nomount") nomount = true;
    else if (!arg.empty() && arg[0] != '-' && path.empty()) path = arg;
    else throw UsageError("attach: unexpected argument \"" + arg + "\"");
  }
  // Mounting is not ours to do; only the device is offered.
  if (!nomount) throw UsageError("attach: only -nomount is supported");
  if (path.empty()) throw UsageError("attach: a path is required");
  // The device path is the sole output, so a script can capture it directly.
  std::cout << LoopDevice::attach(path) << '\n';
  return 0;
}

int detach(const std::vector<std::string>& args) {
  if (args.size() != 1) throw UsageError("detach: exactly one device name is required");
  // A delayed detach still counts as success: the notice goes to standard error and the exit
  // status stays 0.
  if (LoopDevice::detach(args[0]) == LoopDevice::Detached::onLastClose) {
    std::cerr << "zv-hdiutil: " << args[0] << " is still open; it is detached once its last user closes it\n";
  }
  return 0;
}

int info(const std::vector<std::string>& args) {
  if (args.size() != 1 || args[0] != "-plist") throw UsageError("info: only -plist is supported");
  std::cout << InfoReport::xml(LoopDevice::attachedImages());
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << kUsage;
    return 1;
  }
  std::string command = argv[1];
  if (argc == 2 && (command == "-h" || command == "--help")) {
    std::cout << "zv-hdiutil: disk images as loop devices\n" << kUsage << std::flush;
    return std::cout ? 0 : 1;
  }
  if (argc == 2 && (command == "-V" || command == "--version")) {
    std::cout << "zv-hdiutil " << kVersion << '\n' << std::flush;
    return std::cout ? 0 : 1;
  }
  // At least two arguments are certain here, so the range is valid and merely empty when the
  // command stands alone.
  std::vector<std::string> args(argv + 2, argv + argc);
  try {
    int status = 1;
    if (command == "create") status = create(args);
    else if (command == "attach") status = attach(args);
    else if (command == "detach") status = detach(args);
    else if (command == "info") status = info(args);
    else throw UsageError("unknown command \"" + command + "\"");
    // Flushed before the stream is tested, so that output lost to a full disk or similar turns
    // into exit status 1.
    std::cout.flush();
    return std::cout ? status : 1;
  } catch (const UsageError& error) {
    // This handler must come before the general one, which would otherwise catch usage errors too
    // and leave out the usage text.
    std::cerr << "zv-hdiutil: " << error.what() << '\n' << kUsage;
  } catch (const std::exception& error) {
    std::cerr << "zv-hdiutil: " << error.what() << '\n';
  }
  return 1;
}
