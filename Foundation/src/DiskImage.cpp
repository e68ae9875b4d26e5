/*
 * Creates, attaches, detaches and looks up disk images by running an external tool and judging its
 * exit status and output. Creating and detaching discard the output; attaching and looking up
 * collect it through a pipe, the first as a device path in plain text, the second as a property
 * list searched for a device. A nonzero status becomes an Error of the matching case, except in
 * the lookup, which then answers with nothing.
 */
#include "ZVFoundation/DiskImage.h"

#include "ZVFoundation/Pipe.h"
#include "ZVFoundation/Process.h"

#include "concurrency/Spawn.h"

#include <plist/plist.h>

#include <memory>
#include <string_view>
#include <vector>

#ifndef ORVELFS_HDIUTIL_PATH
#define ORVELFS_HDIUTIL_PATH "/usr/local/bin/zv-hdiutil"
#endif

namespace ZVFoundation {

namespace {

const char* caseName(DiskImage::Error::Case kind) {
  switch (kind) {
  case DiskImage::Error::Case::createFailed: return "createFailed";
  case DiskImage::Error::Case::attachFailed: return "attachFailed";
  case DiskImage::Error::Case::detachFailed: return "detachFailed";
  case DiskImage::Error::Case::attachDeviceLookupFailed: return "attachDeviceLookupFailed";
  }
  return "unknown";
}

Process toolProcess(const std::filesystem::path& tool, std::vector<std::string> arguments) {
  Process process;
  process.executablePath = tool.string();
  process.arguments = std::move(arguments);
  return process;
}

// Runs the process with its output in a pipe that is drained while it runs.
struct Collected {
  std::int32_t status;
  Data output;
};
concurrency::Task<Collected> runCollecting(Process process) {
  auto pipe = std::make_shared<Pipe>();
  process.standardOutput = pipe;
  // The reader is spawned before the process runs: output larger than the pipe's buffer would
  // otherwise block the tool, and the wait for its exit would not end.
  auto reader = concurrency::spawn([pipe]() { return pipe->readToEnd(); });
  std::exception_ptr launchFailure;
  std::int32_t status = 0;
  try {
    auto running = process.run();
    status = co_await std::move(running);
  } catch (...) {
    // A handler may not contain co_await, so the exception is kept and rethrown once the reader
    // has finished.
    launchFailure = std::current_exception();
    pipe->closeWriting(); // lets the reader see the end
  }
  auto read = reader.value();
  Data output = co_await read;
  if (launchFailure) std::rethrow_exception(launchFailure);
  co_return Collected{status, std::move(output)};
}

// Replaces every invalid UTF-8 sequence with U+FFFD.
std::string decodeUtf8Lossy(const Data& bytes) {
  std::string text;
  text.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    unsigned char lead = bytes[i];
    // The high bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 fits no pattern and gets 0, which counts as invalid.
    std::size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    // Testing the length first keeps the loop below from reading past the end when a sequence is
    // cut off.
    bool valid = length > 0 && i + length <= bytes.size();
    for (std::size_t k = 1; valid && k < length; ++k) valid = (bytes[i + k] & 0xC0) == 0x80;
    if (valid && length > 1) {
      // The mask drops the length marker. For C3 A9 it is 0xFF >> 3 = 0x1F, which leaves 3, and (3
      // << 6) | 0x29 gives 0xE9.
      std::uint32_t cp = lead & (0xFF >> (length + 1));
      for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (bytes[i + k] & 0x3F);
      static constexpr std::uint32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
      // Rejects overlong forms, surrogates and values above U+10FFFF. C0 80 decodes to 0, below
      // the two-byte minimum of 0x80, so it is invalid.
      valid = cp >= kMinimum[length] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (!valid) {
      text += "\xEF\xBF\xBD";
      // Only one byte is skipped, so the following bytes are judged afresh: a trailing E2 82 gives
      // two replacement characters.
      ++i;
      continue;
    }
    text.append(reinterpret_cast<const char*>(&bytes[i]), length);
    i += length;
  }
  return text;
}

std::string trimmed(const std::string& text) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  auto first = text.find_first_not_of(kSpace);
  if (first == std::string::npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return text.substr(first, last - first + 1);
}

struct PlistDeleter {
  void operator()(plist_t node) const { plist_free(node); }
};

// The returned node still belongs to the dictionary and must not be freed; findImage frees the
// whole tree through its root.
plist_t requiredItem(plist_t dict, const char* key, plist_type type) {
  plist_t item = plist_dict_get_item(dict, key);
  if (!item || plist_get_node_type(item) != type)
    throw DiskImage::ReportError(std::string("disk-image report: missing or mistyped \"") + key + "\"");
  return item;
}

std::string stringValue(plist_t node) {
  uint64_t length = 0;
  // The pointer refers to memory inside the node, so the text is copied out before the tree goes
  // away.
  const char* text = plist_get_string_ptr(node, &length);
  return std::string(text ? text : "", text ? length : 0);
}

// Every listed key is required; keys not listed are ignored.
std::optional<std::filesystem::path> findImage(const Data& report, const std::string& devicePath) {
  plist_t parsed = nullptr;
  plist_from_memory(reinterpret_cast<const char*>(report.data()), static_cast<uint32_t>(report.size()), &parsed);
  // Owns the tree from here on, so the throws below release it. A null root is fine, as unique_ptr
  // then skips its deleter.
  std::unique_ptr<void, PlistDeleter> root(parsed);
  if (!parsed || plist_get_node_type(parsed) != PLIST_DICT)
    throw DiskImage::ReportError("disk-image report: not a property-list dictionary");
  plist_t images = requiredItem(parsed, "images", PLIST_ARRAY);
  std::optional<std::filesystem::path> found;
  // The whole report is checked, as a decoder would, before the first match is used.
  for (uint32_t i = 0; i < plist_array_get_size(images); ++i) {
    plist_t image = plist_array_get_item(images, i);
    if (plist_get_node_type(image) != PLIST_DICT) throw DiskImage::ReportError("disk-image report: image is not a dictionary");
    std::string imagePath = stringValue(requiredItem(image, "image-path", PLIST_STRING));
    plist_t entities = requiredItem(image, "system-entities", PLIST_ARRAY);
    for (uint32_t k = 0; k < plist_array_get_size(entities); ++k) {
      plist_t entity = plist_array_get_item(entities, k);
      if (plist_get_node_type(entity) != PLIST_DICT)
        throw DiskImage::ReportError("disk-image report: entity is not a dictionary");
      std::string devEntry = stringValue(requiredItem(entity, "dev-entry", PLIST_STRING));
      if (!found && devEntry == devicePath) found = std::filesystem::path(imagePath);
    }
  }
  return found;
}

} // namespace

DiskImage::Error::Error(Case kind, std::int32_t status)
    : std::runtime_error(std::string("DiskImage.Error.") + caseName(kind) + " (status " + std::to_string(status) + ")"),
      kind_(kind), status_(status) {}

std::filesystem::path DiskImage::defaultTool() { return ORVELFS_HDIUTIL_PATH; }

concurrency::Task<void> DiskImage::create(std::filesystem::path url, std::int64_t size, std::filesystem::path tool) {
  // The path is used as given: decoding percent escapes again would name another file.
  Process process = toolProcess(tool, {"create", "-size", std::to_string(size), "-layout", "NONE", url.string()});
  process.standardOutput = Process::fileHandleForWriting("/dev/null");
  auto running = process.run();
  std::int32_t status = co_await std::move(running);
  if (status != 0) throw Error(Error::Case::createFailed, status);
}

concurrency::Task<std::filesystem::path> DiskImage::attach(std::filesystem::path url, std::filesystem::path tool) {
  Process process = toolProcess(tool, {"attach", "-nomount", url.string()});
  auto collecting = runCollecting(std::move(process));
  Collected collected = co_await std::move(collecting);
  if (collected.status != 0) throw Error(Error::Case::attachFailed, collected.status);
  // Success without output leaves no device path to return, so it gets a case of its own, with
  // status 0.
  if (collected.output.empty()) throw Error(Error::Case::attachDeviceLookupFailed, 0);
  // Trimming keeps a line end out of the path: "/dev/x1\n" becomes "/dev/x1".
  co_return std::filesystem::path(trimmed(decodeUtf8Lossy(collected.output)));
}

concurrency::Task<void> DiskImage::detach(std::string bsdName, std::filesystem::path tool) {
  Process process = toolProcess(tool, {"detach", bsdName});
  process.standardOutput = Process::fileHandleForWriting("/dev/null");
  auto running = process.run();
  std::int32_t status = co_await std::move(running);
  if (status != 0) throw Error(Error::Case::detachFailed, status);
}

concurrency::Task<std::optional<std::filesystem::path>> DiskImage::url(std::string bsdName, std::filesystem::path tool) {
  Process process = toolProcess(tool, {"info", "-plist"});
  auto collecting = runCollecting(std::move(process));
  Collected collected = co_await std::move(collecting);
  // A failed or silent tool gives the same answer as a device that no image lists; a malformed
  // report throws ReportError instead.
  if (collected.status != 0 || collected.output.empty()) co_return std::nullopt;
  // The whole string must match: for "x1" the entry "/dev/x1" is found, but "/dev/x1s1" is not.
  co_return findImage(collected.output, "/dev/" + bsdName);
}

} // namespace ZVFoundation
