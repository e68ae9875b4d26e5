/*
 * Chooses at compile time how a type is coded: as a single value, as a structure with a field
 * table, as an enumeration with case names, or by its own encode and decode. Codable takes a
 * container of the fitting kind from the encoder or decoder and passes the members or the case
 * through it; optionals and vectors have specialisations. The order of the branches matters, since
 * a type that fits several is coded by the first, and a type that fits none stops the build.
 */
#pragma once

#include "ZVXPC/Coding/CaseNames.h"
#include "ZVXPC/Coding/Decoder.h"
#include "ZVXPC/Coding/Encoder.h"
#include "ZVXPC/Coding/TypeName.h"

#include "support/Immortal.h"

#include <concepts>
#include <cstddef>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace ZVXPC {

// One entry of a structure's field table: the coding key and the member it codes.
template <class Class, class Member> struct Field {
  // Only the pointer is kept, so the text must outlive the table; a string literal does.
  const char* name;
  Member Class::*member;
};
template <class Class, class Member> constexpr Field<Class, Member> field(const char* name, Member Class::*member) {
  return {name, member};
}

// A structure codes as a dictionary of its fields when it declares them once:
//   static constexpr auto codingFields() { return std::tuple{ZVXPC::field("bsdName", &Message::bsdName)}; }
template <class T>
concept HasCodingFields = requires { T::codingFields(); };

// An enumeration declared with ZVXPC_CODABLE_ENUM.
template <class T>
concept CodableEnum = std::is_enum_v<T> && requires(T value) {
  { codingCaseNames(value) } -> std::same_as<const CaseNames&>;
};

// A type with its own members: `void encode(Encoder&) const` and `static T decode(Decoder&)`.
template <class T>
concept SelfCoding = requires(const T& value, Encoder& encoder, Decoder& decoder) {
  value.encode(encoder);
  { T::decode(decoder) } -> std::same_as<T>;
};

// Lets the field loops tell optional members apart at compile time and pick the IfPresent calls
// for them.
template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};

namespace detail {

// The key types below are never destroyed: pool threads may still decode while the
// process exits.
template <class T> const KeyType& fieldKeyType() {
  // Built on the first call for each T, with the names in the order of the field table.
  static support::Immortal<const KeyType> type([] {
    std::vector<std::string> names;
    std::apply([&](const auto&... fields) { (names.emplace_back(fields.name), ...); }, T::codingFields());
    return KeyType(typeName<T>() + ".CodingKeys", std::move(names));
  }());
  return type.get();
}

// The value T{} only selects the overload by its type; the functions the macros define ignore it.
template <class T> const CaseNames& caseNames() { return codingCaseNames(T{}); }

template <class T> const KeyType& caseKeyType() {
  static support::Immortal<const KeyType> type(typeName<T>() + ".CodingKeys", caseNames<T>().names());
  return type.get();
}

// Each case's own key type has no keys: its dictionary must be empty.
template <class T> const KeyType& casePayloadKeyType(std::size_t index) {
  // One key type per case, in declaration order, so a case's index finds its own. For a type named
  // Job, the case started gives Job.StartedCodingKeys.
  static support::Immortal<const std::vector<KeyType>> types([] {
    std::vector<KeyType> result;
    for (const auto& name : caseNames<T>().names()) {
      std::string capitalised = name;
      if (!capitalised.empty()) capitalised[0] = static_cast<char>(std::toupper(capitalised[0]));
      std::string keyTypeName = typeName<T>();
      keyTypeName.append(".").append(capitalised).append("CodingKeys");
      result.emplace_back(std::move(keyTypeName), std::vector<std::string>{});
    }
    return result;
  }());
  // The checked access throws for an index equal to the number of cases, which is what indexOf
  // returns when no name matches.
  return types.get().at(index);
}

[[noreturn]] void throwInvalidCaseCount(const CodingPath& path, const std::string& type);

} // namespace detail

template <class T> struct Codable {
  static void encode(const T& value, Encoder& encoder) {
    if constexpr (PrimitiveValue<T> || WideInteger<T>) {
      encoder.singleValueContainer()->encode(value);
    } else if constexpr (HasCodingFields<T>) {
      auto container = encoder.container(detail::fieldKeyType<T>());
      std::apply(
          [&](const auto&... fields) {
            auto encodeField = [&](const auto& field) {
              const auto& member = value.*(field.member);
              if constexpr (IsOptional<std::remove_cvref_t<decltype(member)>>::value) {
                container->encodeIfPresent(member, field.name);
              } else {
                container->encode(member, field.name);
              }
            };
            (encodeField(fields), ...);
          },
          T::codingFields());
    } else if constexpr (CodableEnum<T>) {
      // The enumerator's value serves as the index into the names, so cases must count up from 0
      // without gaps: the second case has value 1 and takes the second name. Explicit initialisers
      // would break this. A value beyond the last case makes at() throw.
      auto index = static_cast<std::size_t>(value);
      const auto& name = detail::caseNames<T>().names().at(index);
      auto container = encoder.container(detail::caseKeyType<T>());
      // The call itself puts the empty payload under the case name; the returned container is
      // dropped because there is nothing to add.
      container->nestedContainer(detail::casePayloadKeyType<T>(index), name);
    } else {
      static_assert(SelfCoding<T>, "type has no coding: add codingFields(), ZVXPC_CODABLE_ENUM or encode/decode");
      value.encode(encoder);
    }
  }

  static T decode(Decoder& decoder) {
    if constexpr (PrimitiveValue<T> || WideInteger<T>) {
      return decoder.singleValueContainer()->template decode<T>();
    } else if constexpr (HasCodingFields<T>) {
      auto container = decoder.container(detail::fieldKeyType<T>());
      // T must be default-constructible, as its members are assigned one by one. If one of them
      // throws, the partly filled value is discarded.
      T value{};
      std::apply(
          [&](const auto&... fields) {
            auto decodeField = [&](const auto& field) {
              auto& member = value.*(field.member);
              using Member = std::remove_cvref_t<decltype(member)>;
              if constexpr (IsOptional<Member>::value) {
                // The result is assigned even when it is empty, so a default given to an optional
                // member does not survive decoding.
                member = container->template decodeIfPresent<typename Member::value_type>(field.name);
              } else {
                member = container->template decode<Member>(field.name);
              }
            };
            (decodeField(fields), ...);
          },
          T::codingFields());
      return value;
    } else if constexpr (CodableEnum<T>) {
      const auto& cases = detail::caseNames<T>();
      if (!cases.countsOnlyKnownKeys()) {
        auto container = decoder.container(detail::caseKeyType<T>());
        // Rejecting zero or several keys here is also what makes front() valid below.
        if (container->allKeys().size() != 1) detail::throwInvalidCaseCount(container->codingPath(), typeName<T>());
        const CodingKey& key = container->allKeys().front();
        std::size_t index = indexOf(cases, key.stringValue);
        container->nestedContainer(detail::casePayloadKeyType<T>(index), key);
        return static_cast<T>(index);
      }
      // This key type takes keys of any name, so the loop can do the counting. With cases a and b,
      // the keys a and x give one known key and decode as a; a and b together give two and fail,
      // and x alone gives none and fails.
      auto container = decoder.container(KeyType::any(typeName<T>() + ".CodingKeys"));
      std::optional<std::size_t> found;
      std::size_t known = 0;
      for (const auto& key : container->allKeys()) {
        std::size_t index = indexOf(cases, key.stringValue);
        if (index == cases.names().size()) continue;
        ++known;
        found = index;
      }
      // Past this check found holds a value, since it is set each time known goes up.
      if (known != 1) detail::throwInvalidCaseCount(container->codingPath(), typeName<T>());
      // Only the shape is checked: the payload must be a dictionary, whatever it holds.
      container->nestedContainer(KeyType::any(typeName<T>() + ".PayloadCodingKeys"), cases.names()[*found]);
      return static_cast<T>(*found);
    } else {
      static_assert(SelfCoding<T>, "type has no coding: add codingFields(), ZVXPC_CODABLE_ENUM or encode/decode");
      return T::decode(decoder);
    }
  }

private:
  // Returns the number of names when none matches, so a caller must compare with that or use a
  // checked access.
  static std::size_t indexOf(const CaseNames& cases, const std::string& name) {
    const auto& names = cases.names();
    std::size_t index = 0;
    while (index < names.size() && names[index] != name) ++index;
    return index;
  }
};

// Absent is null where a single value stands; in a structure an absent field leaves its key out.
template <class T> struct Codable<std::optional<T>> {
  static void encode(const std::optional<T>& value, Encoder& encoder) {
    auto container = encoder.singleValueContainer();
    // A present value goes through the same single-value container, with no wrapper to mark it as
    // optional.
    if (value) container->encode(*value);
    else container->encodeNil();
  }
  static std::optional<T> decode(Decoder& decoder) {
    auto container = decoder.singleValueContainer();
    // Null is tried first; only if the value is something else is it read as T from the same
    // container.
    if (container->decodeNil()) return std::nullopt;
    return container->template decode<T>();
  }
};

// A list is an array.
template <class T> struct Codable<std::vector<T>> {
  static void encode(const std::vector<T>& value, Encoder& encoder) {
    encoder.unkeyedContainer()->encodeContentsOf(value);
  }
  static std::vector<T> decode(Decoder& decoder) {
    auto container = decoder.unkeyedContainer();
    // Each decode moves the container on, which is what ends the loop. An element that fails to
    // decode throws, and the whole list is lost with it.
    std::vector<T> result;
    while (!container->isAtEnd()) result.push_back(container->template decode<T>());
    return result;
  }
};

} // namespace ZVXPC
