// An XPC service for the tests: answers "device/activate" with the identifier's text as
// the device name, and fails for the nil identifier.
#include "Common/XPCProtocol/ActivateDevice.h"

#include "ZVXPC/XPCService.h"

using namespace ZVXPC;
namespace Protocol = ZVXPC::XPCProtocol;

int main() {
  auto router = std::make_shared<XPCMessageRouter>();
  router->registerPath(Protocol::ActivateDevice::path,
                       [](Protocol::ActivateDevice::Message message) -> concurrency::Task<Protocol::ActivateDevice::Reply> {
                         if (message.identifier == UUID()) throw Protocol::ActivateDevice::Error::initializingDeviceFailed;
                         co_return Protocol::ActivateDevice::Reply{message.identifier.uuidString()};
                       });
  XPCService::run(router);
}
