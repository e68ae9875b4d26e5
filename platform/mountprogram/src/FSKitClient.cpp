/*
 * Carries mount and unmount requests to the FSKit daemon as XPC dictionaries and turns whatever
 * comes back into an Outcome. mount() and unmount() fill a request, and send() opens a new
 * connection for it and returns a PendingReply at once. The reply handler runs on the connection's
 * queue and passes its result through a promise to the thread that calls wait() or poll(). Nothing
 * here throws for a refused or malformed reply: status 0 is success, and any other status is an
 * error number.
 */
#include "mountprogram/FSKitClient.h"

#include "xpc/Type.h"

#include <cerrno>

namespace mountprogram {

namespace {

// A reply that is no {"status": int64, "reason": string} counts as a failure.
FSKitClient::Outcome outcomeOf(const xpc::Object& reply) {
  // A connection that fails arrives as a reply of type error. ECONNREFUSED sets it apart from a
  // refusal by the daemon, and FailureText::mountRefused() words it differently.
  if (reply.type() == xpc::Type::error) {
    return {ECONNREFUSED, "no answer from " + std::string(FSKitClient::kMachService) + ": " +
                              std::string(reply.errorDescription())};
  }
  auto status = reply.type() == xpc::Type::dictionary ? reply.get("status") : std::nullopt;
  if (!status || status->type() != xpc::Type::int64) return {EPROTO, "malformed reply"};
  FSKitClient::Outcome outcome{status->int64Value(), {}};
  if (auto reason = reply.get("reason"); reason && reason->type() == xpc::Type::string) {
    outcome.reason = std::string(reason->stringValue());
  }
  // The cause is optional. FailureText::mountRefused() compares it with "volume" to decide how to
  // word the failure.
  if (auto cause = reply.get("cause"); cause && cause->type() == xpc::Type::string) {
    outcome.cause = std::string(cause->stringValue());
  }
  // A status that is no error number must still read as a failure.
  if (outcome.status < 0 || outcome.status > 4095) outcome.status = EPROTO;
  return outcome;
}

} // namespace

// The future is read with get() at most once. The result is kept in known_, so later calls to
// wait() and poll() repeat the same answer.
FSKitClient::Outcome FSKitClient::PendingReply::wait(std::optional<std::chrono::milliseconds> timeout) {
  if (known_) return *known_;
  if (!timeout) {
    // The connection's end answers too: the reply handler gets its error.
    known_ = outcome_.get();
  } else if (outcome_.wait_for(*timeout) != std::future_status::ready) {
    // A timeout is final: it is stored like an answer, and a reply that arrives later is not
    // reported.
    known_ = Outcome{ETIMEDOUT, "no answer within " + std::to_string(timeout->count()) + " ms"};
  } else {
    known_ = outcome_.get();
  }
  return *known_;
}

std::optional<FSKitClient::Outcome> FSKitClient::PendingReply::poll() {
  if (!known_ && outcome_.wait_for(std::chrono::seconds(0)) == std::future_status::ready) known_ = outcome_.get();
  return known_;
}

std::unique_ptr<FSKitClient::PendingReply> FSKitClient::mount(const std::string& type, const std::string& resource,
                                                              const std::filesystem::path& mountPoint,
                                                              bool readOnly,
                                                              const std::vector<std::string>& options,
                                                              const std::string& source) const {
  auto request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("mount"));
  request.set("type", xpc::Object::string(type));
  request.set("resource", xpc::Object::string(resource));
  request.set("mountPoint", xpc::Object::string(mountPoint.string()));
  request.set("readOnly", xpc::Object::boolean(readOnly));
  auto list = xpc::Object::array();
  for (const auto& option : options)
    list.append(xpc::Object::string(option));
  request.set("options", list);
  // An empty source is left out of the request rather than sent as an empty string;
  // MountCommand::source() returns one when no usable name exists.
  if (!source.empty()) request.set("source", xpc::Object::string(source));
  return send(request);
}

std::unique_ptr<FSKitClient::PendingReply> FSKitClient::unmount(const std::filesystem::path& mountPoint,
                                                                bool force) const {
  auto request = xpc::Object::dictionary();
  request.set("operation", xpc::Object::string("unmount"));
  request.set("mountPoint", xpc::Object::string(mountPoint.string()));
  request.set("force", xpc::Object::boolean(force));
  return send(request);
}

std::unique_ptr<FSKitClient::PendingReply> FSKitClient::send(const xpc::Object& request) const {
  // The handler shares ownership of the promise, so it can still set the value after send() has
  // returned.
  auto promise = std::make_shared<std::promise<Outcome>>();
  auto outcome = promise->get_future();
  auto connection = xpc::Connection::machService(kMachService, environment_);
  // Replies come on the connection's queue; nothing else is expected there.
  connection.setEventHandler([](const xpc::Object&) {});
  connection.activate();
  connection.sendMessageWithReply(request, [promise](const xpc::Object& reply) { promise->set_value(outcomeOf(reply)); });
  // The connection moves into the PendingReply, which therefore has to be kept for as long as the
  // answer is wanted.
  return std::make_unique<PendingReply>(std::move(connection), std::move(outcome));
}

} // namespace mountprogram
