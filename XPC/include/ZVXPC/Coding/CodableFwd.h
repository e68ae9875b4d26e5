#pragma once

#include <functional>
#include <map>
#include <any>
#include <string>

namespace ZVXPC {

class Encoder;
class Decoder;

// How a type codes itself; defined in Codable.h for structures with field tables,
// enumerations with case names, optionals and types with their own members.
template <class T> struct Codable;

using EncodeFunction = std::function<void(Encoder&)>;
using DecodeFunction = std::function<void(Decoder&)>;
using UserInfo = std::map<std::string, std::any>;

} // namespace ZVXPC
