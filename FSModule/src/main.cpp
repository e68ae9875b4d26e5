#include "ZVFSModule/FileSystemExtension.h"

#include "fskit/ExtensionMain.h"

#include "log/FatalError.h"
#include "support/ProgramVersion.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>

int main(int argc, char** argv) {
  // Help and version say something and act on nothing, so anyone may ask.
  const char* program = argc > 0 ? argv[0] : "zvfsmodule";
  if (argc == 2 && (std::strcmp(argv[1], "-h") == 0 || std::strcmp(argv[1], "--help") == 0)) {
    std::printf("usage: %s mount [OPTIONS] RESOURCE DIRECTORY\n"
                "       %s load RESOURCE\n"
                "The file-system module: zvfskitd starts it, as root, for each volume it mounts;\n"
                "it is not run by hand (\"%s mount --help\" lists the mount options).\n",
                program, program, program);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (argc == 2 && (std::strcmp(argv[1], "-V") == 0 || std::strcmp(argv[1], "--version") == 0)) {
    std::printf("%s %s\n", ZVFSMODULE_LOCAL_BUILD ? "zvfsmodule-local" : "zvfsmodule", support::kProgramVersion);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  // The module mounts as root for whoever zvfskitd checked. Started by anyone
  // else, the set-group-ID file would lend its identity to the services and
  // act on devices its starter names, so it stops before saying a word to them.
  if (::getuid() != 0 || ::geteuid() != 0) {
    std::fprintf(stderr, "%s: refused: only zvfskitd, as root, starts the file-system module\n",
                 program);
    return 77;
  }
  try {
    ZVFSModule::FileSystemExtension extension;
    return fskit::extensionMain(argc, argv, extension);
  } catch (const std::exception& error) {
    fatalError(error.what());
  }
}
