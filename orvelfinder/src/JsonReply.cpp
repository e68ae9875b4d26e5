#include "orvelfinder/JsonReply.h"

namespace orvelfinder {

nlohmann::json parseJsonReply(std::string_view body) {
  using Json = nlohmann::json;
  bool tooDeep = false;
  // The parser itself keeps its nesting on the heap; refusing here stops a deep
  // value before anything recursive sees it.
  const Json::parser_callback_t limit = [&tooDeep](int depth, Json::parse_event_t event, Json&) {
    const bool opens = event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start;
    if (opens && depth >= kMaximumReplyDepth) tooDeep = true;
    return !tooDeep;
  };
  Json reply = Json::parse(body, limit, false);
  if (tooDeep) return Json(Json::value_t::discarded);
  return reply;
}

} // namespace orvelfinder
