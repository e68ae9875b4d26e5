#include "ZVFSModule/FileSystemExtension.h"

#include "fskit/ExtensionMain.h"

#include "log/FatalError.h"

#include <exception>

int main(int argc, char** argv) {
  try {
    ZVFSModule::FileSystemExtension extension;
    return fskit::extensionMain(argc, argv, extension);
  } catch (const std::exception& error) {
    fatalError(error.what());
  }
}
