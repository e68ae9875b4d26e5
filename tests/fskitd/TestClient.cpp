// Asks zvfskitd, as whoever runs it, and prints the reply's status and reason
// on two lines:
//   fskitd_test_client MACHDIR request KEY=VALUE...   ("readOnly"/"force" are bools, "options" a
//                                                     comma-separated list)
//   fskitd_test_client MACHDIR unmount-disk PATH      (Disk Arbitration's unmount)
//   fskitd_test_client MACHDIR many COUNT KEY=V1|V2...
//     COUNT requests at once, each on its own connection, request i taking the
//     value i modulo the number of values; prints each reply's two lines as it
//     comes (-1 and the error when the connection ended without a reply)
#include "diskarbitration/Disk.h"
#include "diskarbitration/FSKitClient.h"

#include "xpc/Connection.h"
#include "xpc/Object.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <vector>
#include <cstdio>
#include <string>
#include <string_view>

// Installed set-group-ID by the tests, where the leak checker cannot attach.
extern "C" const char* __lsan_default_options() { return ::getegid() != ::getgid() ? "detect_leaks=0" : ""; }

namespace {

void setField(xpc::Object& request, const std::string& key, const std::string& value) {
  if (key == "options") {
    // A comma-separated list.
    xpc::Object list = xpc::Object::array();
    for (std::size_t start = 0; start <= value.size();) {
      std::size_t end = std::min(value.find(',', start), value.size());
      if (end > start) list.append(xpc::Object::string(value.substr(start, end - start)));
      start = end + 1;
    }
    request.set(key, list);
    return;
  }
  request.set(key, key == "readOnly" || key == "force" ? xpc::Object::boolean(value == "true")
                                                       : xpc::Object::string(value));
}

void printReply(const xpc::Object& reply) {
  if (reply.type() != xpc::Type::dictionary) {
    std::printf("-1\n%s\n", std::string(reply.errorDescription()).c_str());
    return;
  }
  auto status = reply.get("status");
  auto reason = reply.get("reason");
  std::printf("%lld\n%s\n", status ? static_cast<long long>(status->int64Value()) : -1LL,
              reason ? std::string(reason->stringValue()).c_str() : "");
}

int many(const xpc::Environment& environment, int count, int fieldCount, char** fields) {
  if (count <= 0) return 64;
  std::vector<std::pair<std::string, std::vector<std::string>>> choices;
  for (int i = 0; i < fieldCount; ++i) {
    std::string field = fields[i];
    auto separator = field.find('=');
    if (separator == std::string::npos) return 64;
    std::vector<std::string> values;
    for (std::size_t start = separator + 1;;) {
      std::size_t end = std::min(field.find('|', start), field.size());
      values.push_back(field.substr(start, end - start));
      if (end == field.size()) break;
      start = end + 1;
    }
    choices.emplace_back(field.substr(0, separator), std::move(values));
  }
  std::mutex lock;
  std::condition_variable answered;
  int left = count;
  std::vector<xpc::Connection> connections;
  for (int i = 0; i < count; ++i) {
    xpc::Object request = xpc::Object::dictionary();
    for (const auto& [key, values] : choices)
      setField(request, key, values[static_cast<std::size_t>(i) % values.size()]);
    auto connection = xpc::Connection::machService("fskitd", environment);
    connection.setEventHandler([](const xpc::Object&) {});
    connection.activate();
    connection.sendMessageWithReply(request, [&](const xpc::Object& reply) {
      std::lock_guard guard(lock);
      printReply(reply);
      std::fflush(stdout);
      if (--left == 0) answered.notify_all();
    });
    connections.push_back(connection);
  }
  std::unique_lock guard(lock);
  answered.wait(guard, [&] { return left == 0; });
  guard.unlock();
  for (auto& connection : connections)
    connection.cancel();
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 64;
  xpc::Environment environment;
  environment.machServiceDirectory = argv[1];
  environment.machServiceOwner = 0;
  std::string_view command = argv[2];
  if (command == "unmount-disk" && argc == 4) {
    auto disk = diskarbitration::Disk::fromVolumePath(argv[3], "/proc/self/mountinfo", environment);
    if (!disk) return 65;
    std::printf("%d\n\n", disk->unmount(0));
    return 0;
  }
  if (command == "many" && argc >= 4) return many(environment, std::atoi(argv[3]), argc - 4, argv + 4);
  if (command != "request") return 64;
  xpc::Object request = xpc::Object::dictionary();
  for (int i = 3; i < argc; ++i) {
    std::string field = argv[i];
    auto separator = field.find('=');
    if (separator == std::string::npos) return 64;
    setField(request, field.substr(0, separator), field.substr(separator + 1));
  }
  printReply(diskarbitration::FSKitClient(environment).send(request));
  return 0;
}
