/*
 * Turns a property list into a checked job: a label, an absolute program path, its arguments and
 * the names of its enabled Mach services. parse() works through the keys in turn and throws
 * JobDefinitionError at the first one that does not fit. A returned job therefore has a valid
 * label, at least one argument and at least one service.
 */
#include "launchd/JobDefinition.h"

#include <plist/plist.h>

#include <algorithm>
#include <cstdint>
#include <memory>

namespace launchd {

namespace {

struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};

std::string stringOf(plist_t node, const char* what) {
  if (plist_get_node_type(node) != PLIST_STRING) throw JobDefinitionError(std::string(what) + " is not a string");
  uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  std::string value(text ? text : "", text ? length : 0);
  // C interfaces such as open and execve stop at the first NUL and would see a shorter value than
  // the one checked here.
  if (value.find('\0') != std::string::npos) throw JobDefinitionError(std::string(what) + " holds a NUL");
  return value;
}

} // namespace

// Labels and service names each become a single path component, so separators and the two dot
// entries are refused. The longest name accepted has 99 bytes.
bool JobDefinition::isServiceName(std::string_view name) {
  return !name.empty() && name.size() < 100 && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

JobDefinition JobDefinition::parse(std::string_view propertyList) {
  // The 1 MiB cap also makes the cast to uint32_t below lossless.
  if (propertyList.empty() || propertyList.size() > (1u << 20)) throw JobDefinitionError("empty or oversized list");
  plist_t parsed = nullptr;
  plist_from_memory(propertyList.data(), static_cast<uint32_t>(propertyList.size()), &parsed);
  // Owns the whole tree. Nodes fetched from it below are borrowed and must not be freed on their
  // own.
  std::unique_ptr<void, PlistDeleter> root(parsed);
  if (!parsed || plist_get_node_type(parsed) != PLIST_DICT) throw JobDefinitionError("not a dictionary");

  JobDefinition job;
  plist_t label = plist_dict_get_item(parsed, "Label");
  if (!label) throw JobDefinitionError("Label is missing");
  job.label = stringOf(label, "Label");
  if (!isServiceName(job.label)) throw JobDefinitionError("Label is not a valid name");

  if (plist_t arguments = plist_dict_get_item(parsed, "ProgramArguments")) {
    if (plist_get_node_type(arguments) != PLIST_ARRAY) throw JobDefinitionError("ProgramArguments is not an array");
    for (uint32_t i = 0; i < plist_array_get_size(arguments); ++i) {
      job.arguments.push_back(stringOf(plist_array_get_item(arguments, i), "an argument"));
    }
  }
  // Program decides what is executed, even when arguments are given: Program "/bin/a" with
  // arguments {"b"} runs /bin/a with "b" as argv[0]. Without Program, the first argument serves as
  // both.
  if (plist_t program = plist_dict_get_item(parsed, "Program")) {
    job.program = stringOf(program, "Program");
  } else if (!job.arguments.empty()) {
    job.program = job.arguments.front();
  } else {
    throw JobDefinitionError("neither Program nor ProgramArguments is given");
  }
  if (!job.program.is_absolute()) throw JobDefinitionError("the program is not an absolute path");
  // A job with Program alone still needs an argv[0], so the path stands in for it.
  if (job.arguments.empty()) job.arguments.push_back(job.program.string());

  plist_t services = plist_dict_get_item(parsed, "MachServices");
  if (!services) throw JobDefinitionError("MachServices is missing");
  if (plist_get_node_type(services) != PLIST_DICT) throw JobDefinitionError("MachServices is not a dictionary");
  plist_dict_iter iterator = nullptr;
  plist_dict_new_iter(services, &iterator);
  std::unique_ptr<void, decltype(&std::free)> iteration(iterator, &std::free);
  while (true) {
    char* key = nullptr;
    plist_t value = nullptr;
    plist_dict_next_item(services, iterator, &key, &value);
    if (!key) break;
    std::string name(key);
    // The key is the caller's to free, unlike the value. Freeing it here, before the checks, keeps
    // their exceptions from leaking it.
    std::free(key);
    // Only services set to true are launchd's to start the job for.
    if (plist_get_node_type(value) != PLIST_BOOLEAN) throw JobDefinitionError("MachServices values are not booleans");
    uint8_t enabled = 0;
    plist_get_bool_val(value, &enabled);
    if (!enabled) continue;
    if (!isServiceName(name)) throw JobDefinitionError("\"" + name + "\" cannot name a Mach service");
    job.machServices.push_back(std::move(name));
  }
  // unique drops only neighbouring equals, so sorting has to come first. It also makes the result
  // independent of the order in the list.
  std::sort(job.machServices.begin(), job.machServices.end());
  job.machServices.erase(std::unique(job.machServices.begin(), job.machServices.end()), job.machServices.end());
  if (job.machServices.empty()) throw JobDefinitionError("the job has no Mach service");
  return job;
}

} // namespace launchd
