// Asks zvfskitd, as whoever runs it, and prints the reply's status and reason
// on two lines:
//   fskitd_test_client MACHDIR request KEY=VALUE...   ("readOnly"/"force" are bools, "options" a
//                                                     comma-separated list)
//   fskitd_test_client MACHDIR unmount-disk PATH      (Disk Arbitration's unmount)
#include "diskarbitration/Disk.h"
#include "diskarbitration/FSKitClient.h"

#include "xpc/Object.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <string_view>

// Installed set-group-ID by the tests, where the leak checker cannot attach.
extern "C" const char* __lsan_default_options() { return ::getegid() != ::getgid() ? "detect_leaks=0" : ""; }

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  xpc::Environment environment;
  environment.machServiceDirectory = argv[1];
  environment.machServiceOwner = 0;
  std::string_view command = argv[2];
  if (command == "unmount-disk" && argc == 4) {
    auto disk = diskarbitration::Disk::fromVolumePath(argv[3]);
    if (!disk) return 65;
    std::printf("%d\n\n", disk->unmount(0, environment));
    return 0;
  }
  if (command != "request") return 64;
  xpc::Object request = xpc::Object::dictionary();
  for (int i = 3; i < argc; ++i) {
    std::string field = argv[i];
    auto separator = field.find('=');
    if (separator == std::string::npos) return 64;
    std::string key = field.substr(0, separator), value = field.substr(separator + 1);
    if (key == "options") {
      // A comma-separated list.
      xpc::Object list = xpc::Object::array();
      for (std::size_t start = 0; start <= value.size();) {
        std::size_t end = std::min(value.find(',', start), value.size());
        if (end > start) list.append(xpc::Object::string(value.substr(start, end - start)));
        start = end + 1;
      }
      request.set(key, list);
      continue;
    }
    request.set(key, key == "readOnly" || key == "force" ? xpc::Object::boolean(value == "true")
                                                         : xpc::Object::string(value));
  }
  xpc::Object reply = diskarbitration::FSKitClient(environment).send(request);
  if (reply.type() != xpc::Type::dictionary) {
    std::printf("-1\n%s\n", std::string(reply.errorDescription()).c_str());
    return 0;
  }
  auto status = reply.get("status");
  auto reason = reply.get("reason");
  std::printf("%lld\n%s\n", status ? static_cast<long long>(status->int64Value()) : -1LL,
              reason ? std::string(reason->stringValue()).c_str() : "");
  return 0;
}
