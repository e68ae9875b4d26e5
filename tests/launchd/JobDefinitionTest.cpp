/*
 * Checks how job lists are parsed, kept in a directory and carried inside service executables. The
 * parser tests build small lists in memory; the directory test writes real files, because their
 * modes count, and needs root. The embedded lists are taken out of the built services and put
 * through the same parser, which ties what a service declares to what a job accepts. Tests that
 * need files make a temporary directory of their own and remove it at the end.
 */
#include "launchd/EmbeddedPropertyList.h"
#include "launchd/JobDirectory.h"
#include "launchd/JobDefinition.h"

#include <gtest/gtest.h>
#include <plist/plist.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

namespace launchd {
namespace {

namespace fs = std::filesystem;

std::string list(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>" + body + "</dict></plist>\n";
}
// One enabled service, for lists whose services are not what is being checked: without it they
// would be refused for having none.
const std::string kServices = "<key>MachServices</key><dict><key>a.b.xpc</key><true/></dict>";

TEST(JobDefinition, ReadsLabelProgramArgumentsAndEnabledServices) {
  auto job = JobDefinition::parse(list(
      "<key>Label</key><string>zvdaemon</string><key>Program</key><string>/usr/libexec/zvdaemon</string>"
      "<key>ProgramArguments</key><array><string>zvdaemon</string><string>--volumes</string><string>/V</string></array>"
      "<key>EnableTransactions</key><true/>"
      "<key>MachServices</key><dict><key>z.xpc</key><true/><key>a.xpc</key><true/><key>off.xpc</key><false/></dict>"));
  EXPECT_EQ(job.label, "zvdaemon");
  EXPECT_EQ(job.program, "/usr/libexec/zvdaemon");
  EXPECT_EQ(job.arguments, (std::vector<std::string>{"zvdaemon", "--volumes", "/V"}));
  // The list names z.xpc first and sets off.xpc to false: only enabled services are kept, in
  // sorted order rather than that of the list.
  EXPECT_EQ(job.machServices, (std::vector<std::string>{"a.xpc", "z.xpc"}));

  // With no Program key the first argument is the program; below, with no ProgramArguments, the
  // program becomes the only argument. A job therefore has both, whichever key was given.
  auto argumentsOnly = JobDefinition::parse(
      list("<key>Label</key><string>j</string><key>ProgramArguments</key><array><string>/bin/j</string></array>" +
           kServices));
  EXPECT_EQ(argumentsOnly.program, "/bin/j");
  auto programOnly = JobDefinition::parse(list("<key>Label</key><string>j</string><key>Program</key><string>/bin/j</string>" + kServices));
  EXPECT_EQ(programOnly.arguments, (std::vector<std::string>{"/bin/j"}));
}

// The first two texts hold no dictionary at all; each later one breaks a single rule and is
// complete otherwise, so that its refusal points to that rule. A row added here should keep to
// this.
TEST(JobDefinition, RefusesListsItCannotRunSafely) {
  const std::string program = "<key>Program</key><string>/bin/j</string>";
  for (const std::string& text : {
           std::string("not a list"),
           std::string("<?xml version=\"1.0\"?><plist version=\"1.0\"><array/></plist>"),
           list(program + kServices),                                                        // no label
           list("<key>Label</key><string>a/b</string>" + program + kServices),              // label with a slash
           list("<key>Label</key><integer>3</integer>" + program + kServices),               // label of another type
           list("<key>Label</key><string>j</string>" + kServices),                           // no program
           list("<key>Label</key><string>j</string><key>Program</key><string>bin/j</string>" + kServices),
           list("<key>Label</key><string>j</string>" + program),                             // no services
           list("<key>Label</key><string>j</string>" + program +
                "<key>MachServices</key><dict><key>off</key><false/></dict>"),               // none enabled
           list("<key>Label</key><string>j</string>" + program +
                "<key>MachServices</key><dict><key>../x</key><true/></dict>"),
           list("<key>Label</key><string>j</string>" + program +
                "<key>MachServices</key><dict><key>x</key><string>yes</string></dict>"),
       }) {
    EXPECT_THROW(JobDefinition::parse(text), JobDefinitionError) << text;
  }
}

TEST(JobDirectory, OnlyTrustedListsNamedAfterTheirLabelAndTrustedProgramsAreJobs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  std::string pattern = (fs::temp_directory_path() / "zvjobs-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  JobDirectory jobs(root / "jobs");
  // The test's own binary serves as the trusted program, so its file must pass the checks that
  // "good" has to pass.
  const std::string program = fs::read_symlink("/proc/self/exe").string();
  auto job = [&](const std::string& label, const std::string& path) {
    return list("<key>Label</key><string>" + label + "</string><key>Program</key><string>" + path + "</string>" +
                kServices);
  };
  // Only "good" meets every condition. The others have one defect each: a file name that differs
  // from the label, a list or a program that anyone may write, and a program that does not exist.
  jobs.install("good", job("good", program));
  jobs.install("misnamed", job("other", program));
  jobs.install("loose", job("loose", program));
  ::chmod((root / "jobs" / "loose.plist").c_str(), 0666);
  std::ofstream(root / "writable-program") << "#!/bin/sh\n";
  ::chmod((root / "writable-program").c_str(), 0777);
  jobs.install("unsafe", job("unsafe", (root / "writable-program").string()));
  jobs.install("missing", job("missing", (root / "nothing").string()));

  auto contents = jobs.read();
  ASSERT_EQ(contents.jobs.size(), 1u);
  EXPECT_EQ(contents.jobs[0].label, "good");
  std::vector<std::string> skipped;
  for (const auto& entry : contents.skipped) skipped.push_back(entry.file);
  // The comparison includes the order: by file name, not the order of installation, in which
  // misnamed came before loose.
  EXPECT_EQ(skipped, (std::vector<std::string>{"loose.plist", "misnamed.plist", "missing.plist", "unsafe.plist"}));

  EXPECT_TRUE(jobs.remove("good"));
  EXPECT_FALSE(jobs.remove("good"));
  ::chmod((root / "jobs").c_str(), 0777);
  // A directory that anyone may write fails the whole read with an exception, whereas a single bad
  // file above is only skipped.
  EXPECT_THROW(jobs.read(), std::system_error);
  fs::remove_all(root);
}

// plist_t is a plain void pointer, so the owner is a unique_ptr to void, and plist_free releases
// the node with everything below it. Nodes got from a dictionary belong to it and must not be
// given to a Plist.
struct PlistDeleter {
  void operator()(void* node) const { plist_free(static_cast<plist_t>(node)); }
};
using Plist = std::unique_ptr<void, PlistDeleter>;

Plist parse(const std::string& text) {
  plist_t node = nullptr;
  plist_from_memory(text.data(), static_cast<uint32_t>(text.size()), &node);
  return Plist(node);
}
// A missing key and a value of another type both give "<missing>", so a comparison fails with a
// readable text instead of building a string from a null pointer.
std::string stringAt(void* dict, const char* key) {
  plist_t item = plist_dict_get_item(static_cast<plist_t>(dict), key);
  if (!item || plist_get_node_type(item) != PLIST_STRING) return "<missing>";
  return plist_get_string_ptr(item, nullptr);
}

TEST(EmbeddedPropertyList, EachServiceCarriesItsIdentityAndLaunchdJob) {
  struct Service {
    const char* executable;
    const char* name;
    const char* minimumSystem;
  } services[] = {{ZVDAEMON_PATH, "zvdaemon", "12.0"}, {ZVBROKER_PATH, "zvbroker", "15.4"}};
  for (const auto& service : services) {
    auto launchdList = EmbeddedPropertyList::read(service.executable, EmbeddedPropertyList::kLaunchdSection);
    ASSERT_TRUE(launchdList) << service.name;
    Plist launchd = parse(*launchdList);
    // It names no program: blessing adds the installed one.
    EXPECT_EQ(plist_dict_get_item(static_cast<plist_t>(launchd.get()), "Program"), nullptr);
    // The parser refuses a list without a program, so one is added first. The dictionary takes
    // over the new node, which must not be freed here.
    plist_dict_set_item(static_cast<plist_t>(launchd.get()), "Program", plist_new_string("/usr/libexec/service"));
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(static_cast<plist_t>(launchd.get()), &xml, &length);
    auto job = JobDefinition::parse(std::string(xml, length));
    plist_to_xml_free(xml);
    EXPECT_EQ(job.label, service.name);
    EXPECT_EQ(job.machServices, (std::vector<std::string>{std::string("K9WQ2ZR7HD.") + service.name + ".xpc"}));
    EXPECT_EQ(stringAt(launchd.get(), "AssociatedBundleIdentifiers"), "io.zelvoxa.variant.orvelfs.app");
    plist_t transactions = plist_dict_get_item(static_cast<plist_t>(launchd.get()), "EnableTransactions");
    ASSERT_TRUE(transactions && plist_get_node_type(transactions) == PLIST_BOOLEAN);
    uint8_t enabled = 0;
    plist_get_bool_val(transactions, &enabled);
    EXPECT_TRUE(enabled);

    auto infoList = EmbeddedPropertyList::read(service.executable, EmbeddedPropertyList::kInfoSection);
    ASSERT_TRUE(infoList);
    Plist info = parse(*infoList);
    EXPECT_EQ(stringAt(info.get(), "CFBundleIdentifier"), service.name);
    EXPECT_EQ(stringAt(info.get(), "CFBundleExecutable"), service.name);
    EXPECT_EQ(stringAt(info.get(), "CFBundleVersion"), "4");
    EXPECT_EQ(stringAt(info.get(), "LSMinimumSystemVersion"), service.minimumSystem);
    plist_t clients = plist_dict_get_item(static_cast<plist_t>(info.get()), "SMAuthorizedClients");
    ASSERT_TRUE(clients && plist_array_get_size(clients) == 1);
    EXPECT_EQ(std::string(plist_get_string_ptr(plist_array_get_item(clients, 0), nullptr)),
              "identifier \"zvinstaller\" and certificate leaf[subject.OU] = \"K9WQ2ZR7HD\" and anchor apple generic");
  }
}

TEST(EmbeddedPropertyList, AFileWithoutTheSectionOrNoELFAtAll) {
  // The test binary is a proper ELF file that lacks the section, which gives an empty result.
  // Exceptions are kept for files that cannot be read as ELF or cannot be opened.
  EXPECT_FALSE(EmbeddedPropertyList::read("/proc/self/exe", EmbeddedPropertyList::kLaunchdSection));
  std::string pattern = (fs::temp_directory_path() / "zvelf-XXXXXX").string();
  fs::path root = ::mkdtemp(pattern.data());
  std::ofstream(root / "text") << "#!/bin/sh\necho not an executable image\n";
  EXPECT_THROW(EmbeddedPropertyList::read(root / "text", EmbeddedPropertyList::kInfoSection), std::runtime_error);
  // A header whose section table points past the end of the file.
  std::string truncated;
  {
    std::ifstream in("/proc/self/exe", std::ios::binary);
    truncated.resize(4096);
    in.read(truncated.data(), static_cast<std::streamsize>(truncated.size()));
  }
  std::ofstream(root / "truncated", std::ios::binary) << truncated;
  EXPECT_THROW(EmbeddedPropertyList::read(root / "truncated", EmbeddedPropertyList::kInfoSection), std::runtime_error);
  // system_error derives from runtime_error, so this check is the narrower one: a file that cannot
  // be opened has to be told apart from one with bad contents.
  EXPECT_THROW(EmbeddedPropertyList::read(root / "missing", EmbeddedPropertyList::kInfoSection), std::system_error);
  fs::remove_all(root);
}

} // namespace
} // namespace launchd
